CREATE TABLE IF NOT EXISTS import_settings (
    id         bigserial   PRIMARY KEY,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    deleted_at timestamptz,
    source                  bigint NOT NULL DEFAULT 0,
    options                 text,
    last_import_time        bigint NOT NULL DEFAULT 0,
    schedule_import_task_id text   NOT NULL DEFAULT ''
);
-- One live row per source: two first reads of a source's settings meet here.
CREATE UNIQUE INDEX IF NOT EXISTS import_settings_live_source ON import_settings (source)
    WHERE deleted_at IS NULL;
