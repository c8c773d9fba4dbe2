CREATE TABLE IF NOT EXISTS saml_consumed_assertion (
    assertion_id text        PRIMARY KEY,
    valid_until  timestamptz NOT NULL
);
CREATE INDEX IF NOT EXISTS saml_consumed_assertion_valid_until ON saml_consumed_assertion (valid_until);
