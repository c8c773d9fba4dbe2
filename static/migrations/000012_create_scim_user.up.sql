CREATE TABLE IF NOT EXISTS scim_user (
    id         bigserial   PRIMARY KEY,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    deleted_at timestamptz,
    unique_id   text   NOT NULL DEFAULT '',
    user_id     text   NOT NULL DEFAULT '',
    username    bytea,
    attribute   bytea,
    external_id text   NOT NULL DEFAULT '',
    status      bigint NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS scim_user_unique_id ON scim_user (unique_id);
CREATE INDEX IF NOT EXISTS scim_user_live_user_id ON scim_user (user_id) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS scim_user_live_username ON scim_user (username) WHERE deleted_at IS NULL;
