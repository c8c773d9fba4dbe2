-- A source stages each of its users once: of live rows that share a
-- source and third-party id (left by two fetches that met), the applied
-- one is kept, else the newest; the others are marked deleted.
UPDATE import_user AS u
   SET deleted_at = now(), updated_at = now()
  FROM (
    SELECT id,
           row_number() OVER (
             PARTITION BY source, third_party_id
             ORDER BY (status = 2) DESC, created_at DESC, id DESC) AS rank
      FROM import_user
     WHERE deleted_at IS NULL AND third_party_id <> ''
  ) AS ranked
 WHERE u.id = ranked.id AND ranked.rank > 1;

CREATE UNIQUE INDEX IF NOT EXISTS import_user_live_source_third_unique
    ON import_user (source, third_party_id)
    WHERE deleted_at IS NULL AND third_party_id <> '';
DROP INDEX IF EXISTS import_user_live_source_third;
