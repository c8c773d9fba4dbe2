DROP TABLE IF EXISTS import_rule;
