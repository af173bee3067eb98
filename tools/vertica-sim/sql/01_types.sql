-- Vertica types that PostgreSQL lacks, as domains. The simulator recognises a table column
-- of these domains by name and describes it with the Vertica type id.
SET ROLE vsim;

CREATE DOMAIN public.long_varchar AS text;
CREATE DOMAIN public.long_varbinary AS bytea;
CREATE DOMAIN public."binary" AS bytea;
-- Spatial types: described as user-defined types (pool name "geometry"/"geography", base
-- type LONG VARBINARY), as a real server describes them.
CREATE DOMAIN public.geometry AS bytea;
CREATE DOMAIN public.geography AS bytea;
