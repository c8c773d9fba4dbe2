CREATE TABLE IF NOT EXISTS scim_group (
    id         bigserial   PRIMARY KEY,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    deleted_at timestamptz,
    unique_id    text NOT NULL DEFAULT '',
    group_id     text NOT NULL DEFAULT '',
    external_id  text NOT NULL DEFAULT '',
    display_name bytea
);
CREATE INDEX IF NOT EXISTS scim_group_unique_id ON scim_group (unique_id);
CREATE INDEX IF NOT EXISTS scim_group_live_group_id ON scim_group (group_id) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS scim_group_live_display_name ON scim_group (display_name)
    WHERE deleted_at IS NULL;
