DROP TABLE IF EXISTS saml_consumed_assertion;
