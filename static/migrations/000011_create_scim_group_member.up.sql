CREATE TABLE IF NOT EXISTS scim_group_member (
    id         bigserial   PRIMARY KEY,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    deleted_at timestamptz,
    unique_id text NOT NULL DEFAULT '',
    up_id     text NOT NULL DEFAULT '',
    type      text NOT NULL DEFAULT '',
    value     text NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS scim_group_member_unique_id ON scim_group_member (unique_id);
CREATE INDEX IF NOT EXISTS scim_group_member_live_up_id ON scim_group_member (up_id)
    WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS scim_group_member_live_type_value ON scim_group_member (type, value)
    WHERE deleted_at IS NULL;
