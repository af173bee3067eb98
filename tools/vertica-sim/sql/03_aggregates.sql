-- Aggregates that Vertica has and PostgreSQL lacks, under the names the aggregate engine
-- writes: APPROXIMATE_MEDIAN(x), FIRST(x), LAST(x).
SET ROLE vsim;

CREATE FUNCTION public.approximate_median_final(values_seen float8[]) RETURNS float8
LANGUAGE sql IMMUTABLE AS $$
  SELECT percentile_cont(0.5) WITHIN GROUP (ORDER BY v) FROM unnest(values_seen) AS v
$$;

CREATE AGGREGATE public.approximate_median(float8) (
  SFUNC = array_append,
  STYPE = float8[],
  FINALFUNC = public.approximate_median_final,
  INITCOND = '{}'
);

-- FIRST and LAST keep the first and the last non-null value in input order.
CREATE FUNCTION public.first_value_seen(kept anyelement, next anyelement) RETURNS anyelement
LANGUAGE sql IMMUTABLE STRICT AS 'SELECT kept';
CREATE FUNCTION public.last_value_seen(kept anyelement, next anyelement) RETURNS anyelement
LANGUAGE sql IMMUTABLE STRICT AS 'SELECT next';

CREATE AGGREGATE public.first(anyelement) (SFUNC = public.first_value_seen, STYPE = anyelement);
CREATE AGGREGATE public.last(anyelement) (SFUNC = public.last_value_seen, STYPE = anyelement);
