CREATE TABLE IF NOT EXISTS cron_task (
    id         bigserial   PRIMARY KEY,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    deleted_at timestamptz,
    unique_id       text        NOT NULL DEFAULT '',
    entry_id        bigint      NOT NULL DEFAULT 0,
    type            bigint      NOT NULL DEFAULT 0,
    spec            text        NOT NULL DEFAULT '',
    task            text        NOT NULL DEFAULT '',
    params          bytea,
    last_execute_at timestamptz
);
CREATE INDEX IF NOT EXISTS cron_task_unique_id ON cron_task (unique_id);
CREATE INDEX IF NOT EXISTS cron_task_live_type ON cron_task (type) WHERE deleted_at IS NULL;
