CREATE TABLE never (x INT);
