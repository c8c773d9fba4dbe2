DROP TABLE IF EXISTS import_settings;
