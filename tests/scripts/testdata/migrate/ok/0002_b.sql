CREATE TABLE "odd;name" (v TEXT);
INSERT INTO "odd;name" VALUES ('x') -- trailing; comment
;
