DROP TABLE IF EXISTS import_record;
