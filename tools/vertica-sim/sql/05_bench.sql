-- bench.million_rows: 1,000,000 rows of 8 mixed columns, generated at load time, for
-- throughput benchmarks and the streaming (flat memory) tests.
SET ROLE vsim;

CREATE SCHEMA bench;

CREATE TABLE bench.million_rows (
  id bigint NOT NULL,
  qty int,
  amount double precision,
  price numeric(12, 2),
  label varchar(32),
  flag boolean,
  day date,
  created_at timestamptz
);

INSERT INTO bench.million_rows
SELECT g,
       (g % 1000)::int,
       g * 1.5,
       (g % 100000) / 100.0,
       'label-' || g,
       g % 2 = 0,
       DATE '2020-01-01' + (g % 1500)::int,
       TIMESTAMPTZ '2020-01-01 00:00:00+00' + g * INTERVAL '1 second'
FROM generate_series(1, 1000000) AS g;

ANALYZE bench.million_rows;
