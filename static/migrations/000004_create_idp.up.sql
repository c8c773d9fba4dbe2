CREATE TABLE IF NOT EXISTS idp (
    id         bigserial   PRIMARY KEY,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    deleted_at timestamptz,
    unique_id             text   NOT NULL DEFAULT '',
    name                  text   NOT NULL DEFAULT '',
    status                bigint NOT NULL DEFAULT 0,
    provision_type        bigint NOT NULL DEFAULT 0,
    domain                bytea,
    cert_id               text   NOT NULL DEFAULT '',
    system_key            text   NOT NULL DEFAULT '',
    protocol              text   NOT NULL DEFAULT '',
    name_id_match_against text   NOT NULL DEFAULT '',
    if_no_matches_found   text   NOT NULL DEFAULT '',
    sp_certificate        bytea,
    sp_key                bytea,
    issuer_id             text   NOT NULL DEFAULT '',
    sso_url               text   NOT NULL DEFAULT '',
    metadata_name         text   NOT NULL DEFAULT '',
    metadata              bytea,
    entity_id             text   NOT NULL DEFAULT '',
    actor_id              text   NOT NULL DEFAULT '',
    api_key               bytea,
    api_key_hash          text   NOT NULL DEFAULT '',
    auto_assign_resource  bigint NOT NULL DEFAULT 0,
    last_sync_time        bigint NOT NULL DEFAULT 0
);
-- Deleted rows too: a configuration saved again under a used id is restored.
CREATE INDEX IF NOT EXISTS idp_unique_id ON idp (unique_id);
CREATE INDEX IF NOT EXISTS idp_live_api_key_hash ON idp (api_key_hash) WHERE deleted_at IS NULL;
