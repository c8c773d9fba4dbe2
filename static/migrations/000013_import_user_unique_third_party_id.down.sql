CREATE INDEX IF NOT EXISTS import_user_live_source_third ON import_user (source, third_party_id)
    WHERE deleted_at IS NULL;
DROP INDEX IF EXISTS import_user_live_source_third_unique;
