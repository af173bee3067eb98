-- Material for the aggregate routes: small order tables whose sums, counts and medians are
-- worked out by hand in tests/aggregate, 50 groups for counting, a column type the service
-- leaves out, hostile names and values, and a slow source for cancellation.
SET ROLE vsim;

CREATE SCHEMA agg;

CREATE TABLE agg.regions (code varchar(8) NOT NULL, name varchar(32), manager varchar(32));
INSERT INTO agg.regions VALUES
  ('N', 'North', 'Alice'), ('S', 'South', 'Bob'), ('E', 'East', 'Carol'), ('W', 'West', NULL);

CREATE TABLE agg.customers (id int NOT NULL, name varchar(32), segment varchar(16));
INSERT INTO agg.customers VALUES
  (1, 'Ann', 'retail'), (2, 'Ben', 'retail'), (3, 'Cid', 'corporate'), (4, 'Dee', 'corporate');

-- Notes hold the hostile values: each one must be found by an equality filter as it stands.
CREATE TABLE agg.orders (
  id int NOT NULL,
  region varchar(8),
  customer int,
  amount bigint,
  qty int,
  day date,
  channel varchar(16),
  note varchar(64)
);
INSERT INTO agg.orders VALUES
  (1, 'N', 1, 100, 1, '2024-01-05', 'online', 'plain'),
  (2, 'N', 2, 250, 2, '2024-02-10', 'shop', 'O''Brien'),
  (3, 'N', 1, 50, 5, '2024-03-15', 'online', 'back\slash'),
  (4, 'S', 3, 400, 1, '2024-01-20', 'shop', 'semi; DROP TABLE agg.canary; --'),
  (5, 'S', 4, 300, 3, '2024-02-25', 'online', '/* not a comment */'),
  (6, 'E', 2, 75, 0, '2024-03-30', 'shop', '"double" -- quoted'),
  (7, 'E', 3, 125, 2, '2024-04-04', 'online', NULL);

-- 100 rows in 50 groups of k.
CREATE TABLE agg.events (k int NOT NULL, v int);
INSERT INTO agg.events SELECT g % 50, g FROM generate_series(1, 100) AS g;

-- A binary column, which the column lists leave out.
CREATE TABLE agg.files (id int NOT NULL, name varchar(32), payload bytea);
INSERT INTO agg.files VALUES (1, 'a.txt', '\x6162'), (2, 'b.txt', NULL);

-- Names built to break out of their quotes if they were ever spliced in unquoted.
CREATE TABLE agg."odd'; DROP TABLE agg_canary; --" (
  "it's ""x""" int,
  "back\slash /* c */" varchar(16)
);
INSERT INTO agg."odd'; DROP TABLE agg_canary; --" VALUES (1, 'one'), (2, 'two'), (2, 'again');

-- Must still be there, with its one row, after the hostile requests.
CREATE TABLE agg.canary (id int);
INSERT INTO agg.canary VALUES (1);
CREATE TABLE public.agg_canary (id int);
INSERT INTO public.agg_canary VALUES (1);

-- Rows that take `seconds` to come: a statement that the service must cancel on the server.
CREATE FUNCTION agg.slow_rows(seconds float8) RETURNS TABLE (x int)
LANGUAGE sql VOLATILE AS $$
  SELECT 1 FROM pg_sleep(seconds)
$$;
CREATE VIEW agg.slow AS SELECT x FROM agg.slow_rows(30);
