-- Migration: a
CREATE TABLE users (id INTEGER PRIMARY KEY, note TEXT);;
INSERT INTO users (id, note) VALUES (1, 'semi; colon');
/* a block comment; with a semicolon */
INSERT INTO users (id, note) VALUES (2, 'it''s; quoted');
