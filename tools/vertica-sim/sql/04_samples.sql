-- Sample data: every type with known values and NULLs, binary and spatial columns, names
-- that need quoting, aggregate material, a view, an empty table, and a table nobody may read.
SET ROLE vsim;

CREATE SCHEMA sample;

CREATE TABLE sample.all_types (
  id int NOT NULL,
  c_bool boolean,
  c_int bigint,
  c_float double precision,
  c_numeric numeric(12, 3),
  c_char char(5),
  c_varchar varchar(50),
  c_long_varchar long_varchar,
  c_date date,
  c_time time,
  c_timetz timetz,
  c_timestamp timestamp,
  c_timestamptz timestamptz,
  c_interval interval day to second,
  c_interval_ym interval year to month,
  c_uuid uuid,
  c_binary "binary",
  c_varbinary bytea,
  c_long_varbinary long_varbinary
);

INSERT INTO sample.all_types VALUES
  (1, true, 42, 3.25, 1234.5, 'ab', 'hello', 'a long text',
   '2024-05-01', '10:15:30.5', '10:15:30+02', '2024-05-01 10:15:30.123456',
   '2024-05-01 10:15:30+00', '1 day 02:03:04.5', '1 year 2 months',
   '372fd680-6a72-4003-96b0-10bbe78cd635', '\x61620000', '\x615c6201', '\xff00'),
  (2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
   NULL, NULL, NULL),
  (3, false, -9223372036854775808, 'NaN', -0.001, 'xyzzy', 'O''Brien – ü "q" %_',
   '', '0044-03-15 BC', '00:00:00', '23:59:59.999999-05:30', '1999-12-31 23:59:59',
   '2020-01-02 05:04:05+05:30', '-00:10:30', '-1 year -2 months',
   '00000000-0000-0000-0000-000000000000', '\x00000000', '\x', '\x'),
  (4, true, 9223372036854775807, 'Infinity', 99999999.999, '', '', NULL,
   '9999-12-31', '23:59:59', '00:00:00+00', '2000-01-01 00:00:00', '1970-01-01 00:00:00+00',
   '28 days 03:01:14.074', '0 months', 'ffffffff-ffff-ffff-ffff-ffffffffffff', NULL, NULL,
   NULL),
  (5, false, 0, '-Infinity', 0, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
   '00:00:00', NULL, NULL, NULL, NULL, NULL),
  (6, NULL, 1, 1.23456789012345678, 0.5, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
   NULL, NULL, NULL, NULL, NULL);

-- Only columns that the service leaves out of its answers.
CREATE TABLE sample.binary_spatial (
  c_binary "binary",
  c_varbinary bytea,
  c_long_varbinary long_varbinary,
  c_geometry geometry,
  c_geography geography
);
INSERT INTO sample.binary_spatial VALUES
  ('\x0102', '\x0304', '\x0506', '\x0101000000000000000000f03f0000000000000040', '\x00'),
  (NULL, NULL, NULL, NULL, NULL);

CREATE TABLE sample.spatial_only (c_geometry geometry, c_geography geography);
INSERT INTO sample.spatial_only VALUES ('\x01', '\x02');

-- Aggregate material: sales by region with managers.
CREATE TABLE sample.regions (code varchar(16) NOT NULL, manager varchar(64));
INSERT INTO sample.regions VALUES ('north', 'Ann'), ('south', 'Bob'), ('east', 'Cid'),
  ('west', NULL);

CREATE TABLE sample.sales (
  id int NOT NULL,
  region varchar(16),
  customer varchar(64),
  amount numeric(10, 2),
  sold_on date
);
INSERT INTO sample.sales VALUES
  (1, 'north', 'acme', 120.00, '2024-01-05'),
  (2, 'north', 'acme', 80.50, '2024-01-06'),
  (3, 'north', 'globex', 300.00, '2024-02-01'),
  (4, 'south', 'initech', 45.25, '2024-02-03'),
  (5, 'south', 'acme', 150.00, '2024-02-10'),
  (6, 'east', 'globex', 99.99, '2024-03-01'),
  (7, 'east', 'umbrella', 500.00, '2024-03-02'),
  (8, 'east', NULL, 10.00, '2024-03-03'),
  (9, 'west', 'initech', NULL, '2024-03-04'),
  (10, NULL, 'acme', 70.00, '2024-03-05');

CREATE VIEW sample.sales_by_region AS
SELECT region, count(*) AS sales, sum(amount) AS total FROM sample.sales GROUP BY region;

CREATE TABLE sample.pre_sales (id int, note varchar(32));
CREATE TABLE sample."SALES_2024" (id int, amount numeric(10, 2));
INSERT INTO sample."SALES_2024" VALUES (1, 10.00), (2, 20.00);
CREATE TABLE sample.empty_table (id int, name varchar(20));

-- Names that must be quoted: blanks, capitals, double and single quotes.
CREATE TABLE sample."Quoted ""Name""" ("Mixed Case" int, "col""quote" varchar(10),
                                       "it's" varchar(10));
INSERT INTO sample."Quoted ""Name""" VALUES (1, 'a"b', 'c''d');
CREATE TABLE sample."it's" (id int);
CREATE SCHEMA "Odd ""Schema""";
CREATE TABLE "Odd ""Schema"""."Table.With.Dots" ("a.b" int, plain int);
INSERT INTO "Odd ""Schema"""."Table.With.Dots" VALUES (1, 2);

-- A table the server's login may not read (permission denied).
RESET ROLE;
CREATE TABLE sample.secret (id int, code varchar(10));
INSERT INTO sample.secret VALUES (1, 'hidden');
REVOKE ALL ON sample.secret FROM PUBLIC;
