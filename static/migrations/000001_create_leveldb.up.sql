CREATE TABLE IF NOT EXISTS leveldb (
    id          bigserial PRIMARY KEY,
    key         text        NOT NULL,
    value       bytea,
    status      integer     NOT NULL DEFAULT 1,
    create_time timestamptz NOT NULL DEFAULT now(),
    update_time timestamptz NOT NULL DEFAULT now()
);

-- At most one live row per key: concurrent first writes of a key meet here.
CREATE UNIQUE INDEX IF NOT EXISTS leveldb_live_key ON leveldb (key) WHERE status = 1;
