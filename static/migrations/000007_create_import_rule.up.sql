CREATE TABLE IF NOT EXISTS import_rule (
    id         bigserial   PRIMARY KEY,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    deleted_at timestamptz,
    unique_id           text NOT NULL DEFAULT '',
    type                text NOT NULL DEFAULT '',
    third_part_group_id text NOT NULL DEFAULT '',
    qrv_group_id        text NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS import_rule_unique_id ON import_rule (unique_id);
CREATE INDEX IF NOT EXISTS import_rule_live_type ON import_rule (type) WHERE deleted_at IS NULL;
