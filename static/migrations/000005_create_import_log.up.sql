CREATE TABLE IF NOT EXISTS import_log (
    id         bigserial   PRIMARY KEY,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    deleted_at timestamptz,
    unique_id          text   NOT NULL DEFAULT '',
    source             bigint NOT NULL DEFAULT 0,
    user_id            text   NOT NULL DEFAULT '',
    record_id          text   NOT NULL DEFAULT '',
    import_user_id     text   NOT NULL DEFAULT '',
    action             bigint NOT NULL DEFAULT 0,
    trigger            text   NOT NULL DEFAULT '',
    first_name         bytea,
    last_name          bytea,
    email              bytea,
    name_encrypt_data  text,
    email_encrypt_data text,
    msg                bytea
);
CREATE INDEX IF NOT EXISTS import_log_unique_id ON import_log (unique_id);
-- The log page: the lines of one run, by action and then by the first letters
-- of the first name in the ICU English collation.
CREATE INDEX IF NOT EXISTS import_log_live_record_order ON import_log (
    record_id, action, (upper(name_encrypt_data::jsonb->>'order') COLLATE "en-x-icu")
) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS import_log_live_source ON import_log (source) WHERE deleted_at IS NULL;
