CREATE TABLE IF NOT EXISTS import_user (
    id         bigserial   PRIMARY KEY,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    deleted_at timestamptz,
    unique_id          text   NOT NULL DEFAULT '',
    source             bigint NOT NULL DEFAULT 0,
    first_name         bytea,
    last_name          bytea,
    email              bytea,
    attribute          bytea,
    third_party_id     text   NOT NULL DEFAULT '',
    status             bigint NOT NULL DEFAULT 0,
    match_status       bigint NOT NULL DEFAULT 0,
    match_worker_id    text   NOT NULL DEFAULT '',
    group_ids          text,
    action             bigint NOT NULL DEFAULT 0,
    type               text   NOT NULL DEFAULT '',
    name_encrypt_data  text,
    email_encrypt_data text
);
CREATE INDEX IF NOT EXISTS import_user_unique_id ON import_user (unique_id);
CREATE INDEX IF NOT EXISTS import_user_live_source_status ON import_user (source, status)
    WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS import_user_live_source_third ON import_user (source, third_party_id)
    WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS import_user_live_source_email ON import_user (source, email)
    WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS import_user_live_worker ON import_user (match_worker_id)
    WHERE deleted_at IS NULL;
