DROP TABLE IF EXISTS import_user;
