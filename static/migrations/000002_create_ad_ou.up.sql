CREATE TABLE IF NOT EXISTS ad_ou (
    id         bigserial   PRIMARY KEY,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    deleted_at timestamptz,
    unique_id  text        NOT NULL DEFAULT '',
    dn         bytea,
    ou_id      text        NOT NULL DEFAULT '',
    status     bigint      NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS ad_ou_unique_id ON ad_ou (unique_id);
