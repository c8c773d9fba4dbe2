CREATE TABLE IF NOT EXISTS import_record (
    id         bigserial   PRIMARY KEY,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    deleted_at timestamptz,
    unique_id           text   NOT NULL DEFAULT '',
    source              bigint NOT NULL DEFAULT 0,
    status              bigint NOT NULL DEFAULT 0,
    error_msg           text   NOT NULL DEFAULT '',
    trigger             text   NOT NULL DEFAULT '',
    step                bigint NOT NULL DEFAULT 0,
    over_import_num     bigint NOT NULL DEFAULT 0,
    merge_user_num      bigint NOT NULL DEFAULT 0,
    update_user_num     bigint NOT NULL DEFAULT 0,
    new_user_num        bigint NOT NULL DEFAULT 0,
    ignore_user_num     bigint NOT NULL DEFAULT 0,
    deactivate_user_num bigint NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS import_record_unique_id ON import_record (unique_id);
CREATE INDEX IF NOT EXISTS import_record_live_source_created ON import_record (source, created_at)
    WHERE deleted_at IS NULL;
