-- v_catalog: the system tables the service reads (tables, views, columns, view_columns,
-- types), computed from PostgreSQL's own catalogue, and nodes (one node, UP) for clients that
-- look at the cluster before they start.
SET ROLE vsim;

CREATE SCHEMA v_catalog;

CREATE TABLE v_catalog.types (
  type_id bigint PRIMARY KEY,
  type_name varchar(128) NOT NULL,
  pg_name varchar(128) NOT NULL,
  odbc_type int,
  jdbc_type int,
  column_size int,
  interval_mask bigint,
  creation_parameters varchar(128)
);

-- One row per type id (the catalogue query joins on it). pg_name holds PostgreSQL-style
-- names; the spatial types keep their own names.
INSERT INTO v_catalog.types VALUES
  (5, 'Boolean', 'bool', -7, 16, 1, NULL, ''),
  (6, 'Integer', 'int8', -5, -5, 8, NULL, ''),
  (7, 'Float', 'float8', 8, 8, 8, NULL, ''),
  (8, 'Char', 'bpchar', 1, 1, NULL, NULL, 'length'),
  (9, 'Varchar', 'varchar', 12, 12, NULL, NULL, 'max_length'),
  (10, 'Date', 'date', 91, 91, 10, NULL, ''),
  (11, 'Time', 'time', 92, 92, 15, NULL, ''),
  (12, 'Timestamp', 'timestamp', 93, 93, 26, NULL, ''),
  (13, 'TimestampTz', 'timestamptz', 93, 2014, 32, NULL, ''),
  (14, 'Interval Day to Second', 'interval', 110, 1111, NULL, 503316480, ''),
  (15, 'TimeTz', 'timetz', 92, 2013, 21, NULL, ''),
  (16, 'Numeric', 'numeric', 2, 2, NULL, NULL, 'precision,scale'),
  (17, 'Varbinary', 'bytea', -3, -3, NULL, NULL, 'max_length'),
  (20, 'Uuid', 'uuid', -11, 1111, 36, NULL, ''),
  (114, 'Interval Year to Month', 'interval', 107, 1111, NULL, 393216, ''),
  (115, 'Long Varchar', 'varchar', -1, -1, NULL, NULL, 'max_length'),
  (116, 'Long Varbinary', 'bytea', -4, -4, NULL, NULL, 'max_length'),
  (117, 'Binary', 'bytea', -2, -2, NULL, NULL, 'length'),
  (45035996273704976, 'geometry', 'geometry', -4, -4, NULL, NULL, 'max_length'),
  (45035996273704978, 'geography', 'geography', -4, -4, NULL, NULL, 'max_length');

-- PostgreSQL's interval range bits (typmod >> 16): MONTH 2, YEAR 4, DAY 8, HOUR 1024,
-- MINUTE 2048, SECOND 4096; 32767 = no range given.
CREATE FUNCTION v_catalog.interval_range(typmod int) RETURNS int
LANGUAGE sql IMMUTABLE AS $$
  SELECT CASE WHEN typmod < 0 OR ((typmod >> 16) & 32767) = 32767 THEN 8 | 1024 | 2048 | 4096
              ELSE (typmod >> 16) & 32767 END
$$;

-- The Vertica type id of a column declared with type `typ` (a domain is known by its name).
CREATE FUNCTION v_catalog.vertica_type_id(typ oid, typmod int) RETURNS bigint
LANGUAGE sql STABLE AS $$
  SELECT CASE
    WHEN t.typname = 'long_varchar' THEN 115
    WHEN t.typname = 'long_varbinary' THEN 116
    WHEN t.typname = 'binary' THEN 117
    WHEN t.typname = 'geometry' THEN 45035996273704976
    WHEN t.typname = 'geography' THEN 45035996273704978
    ELSE CASE b.typname
      WHEN 'bool' THEN 5
      WHEN 'int2' THEN 6 WHEN 'int4' THEN 6 WHEN 'int8' THEN 6 WHEN 'oid' THEN 6
      WHEN 'float4' THEN 7 WHEN 'float8' THEN 7
      WHEN 'bpchar' THEN 8 WHEN 'char' THEN 8
      WHEN 'date' THEN 10
      WHEN 'time' THEN 11
      WHEN 'timestamp' THEN 12
      WHEN 'timestamptz' THEN 13
      WHEN 'interval' THEN
        CASE WHEN (v_catalog.interval_range(typmod) & ~6) = 0 THEN 114 ELSE 14 END
      WHEN 'timetz' THEN 15
      WHEN 'numeric' THEN 16
      WHEN 'bytea' THEN 17
      WHEN 'uuid' THEN 20
      ELSE 9
    END
  END
  FROM pg_type t
  JOIN pg_type b ON b.oid = CASE WHEN t.typtype = 'd' THEN t.typbasetype ELSE t.oid END
  WHERE t.oid = typ
$$;

-- The lower-case declared type as Vertica's catalogue writes it: int, varchar(24),
-- numeric(6,2), interval day to second, long varbinary(1048576)...
CREATE FUNCTION v_catalog.vertica_type_text(typ oid, typmod int) RETURNS varchar
LANGUAGE sql STABLE AS $$
  SELECT CASE v_catalog.vertica_type_id(typ, typmod)
    WHEN 5 THEN 'boolean'
    WHEN 6 THEN 'int'
    WHEN 7 THEN 'float'
    WHEN 8 THEN 'char(' || CASE WHEN typmod > 4 THEN typmod - 4 ELSE 1 END || ')'
    WHEN 9 THEN 'varchar(' || CASE WHEN typmod > 4 THEN typmod - 4 ELSE 80 END || ')'
    WHEN 10 THEN 'date'
    WHEN 11 THEN 'time'
    WHEN 12 THEN 'timestamp'
    WHEN 13 THEN 'timestamptz'
    WHEN 15 THEN 'timetz'
    WHEN 16 THEN CASE WHEN typmod > 4
                      THEN 'numeric(' || ((typmod - 4) >> 16) || ',' || ((typmod - 4) & 65535) || ')'
                      ELSE 'numeric(37,15)' END
    WHEN 17 THEN 'varbinary(80)'
    WHEN 20 THEN 'uuid'
    WHEN 115 THEN 'long varchar(1048576)'
    WHEN 116 THEN 'long varbinary(1048576)'
    WHEN 117 THEN 'binary(1)'
    WHEN 45035996273704976 THEN 'geometry(1048576)'
    WHEN 45035996273704978 THEN 'geography(1048576)'
    ELSE 'interval ' || CASE v_catalog.interval_range(typmod)
      WHEN 4 | 2 THEN 'year to month'
      WHEN 4 THEN 'year'
      WHEN 2 THEN 'month'
      WHEN 8 THEN 'day'
      WHEN 8 | 1024 THEN 'day to hour'
      WHEN 8 | 1024 | 2048 THEN 'day to minute'
      WHEN 1024 THEN 'hour'
      WHEN 1024 | 2048 THEN 'hour to minute'
      WHEN 1024 | 2048 | 4096 THEN 'hour to second'
      WHEN 2048 THEN 'minute'
      WHEN 2048 | 4096 THEN 'minute to second'
      WHEN 4096 THEN 'second'
      ELSE 'day to second'
    END
  END
$$;

CREATE FUNCTION v_catalog.vertica_type_length(typ oid, typmod int) RETURNS int
LANGUAGE sql STABLE AS $$
  SELECT CASE v_catalog.vertica_type_id(typ, typmod)
    WHEN 5 THEN 1
    WHEN 8 THEN CASE WHEN typmod > 4 THEN typmod - 4 ELSE 1 END
    WHEN 9 THEN CASE WHEN typmod > 4 THEN typmod - 4 ELSE 80 END
    WHEN 16 THEN CASE WHEN typmod > 4 THEN (((typmod - 4) >> 16) / 19 + 1) * 8 ELSE 16 END
    WHEN 17 THEN 80
    WHEN 20 THEN 16
    WHEN 115 THEN 1048576
    WHEN 116 THEN 1048576
    WHEN 117 THEN 1
    WHEN 45035996273704976 THEN 1048576
    WHEN 45035996273704978 THEN 1048576
    ELSE 8
  END
$$;

-- User relations: everything outside PostgreSQL's and this emulation's own schemas.
CREATE VIEW v_catalog.user_relations AS
SELECT c.oid, c.relname, c.relkind, c.relowner, c.relpersistence, n.oid AS nsp_oid, n.nspname
FROM pg_class c
JOIN pg_namespace n ON n.oid = c.relnamespace
WHERE n.nspname NOT IN ('pg_catalog', 'information_schema', 'v_catalog', 'v_monitor')
  AND n.nspname NOT LIKE 'pg\_toast%'
  AND n.nspname NOT LIKE 'pg\_temp%';

CREATE VIEW v_catalog.tables AS
SELECT r.nsp_oid::bigint AS table_schema_id,
       r.nspname::varchar(128) AS table_schema,
       r.oid::bigint AS table_id,
       r.relname::varchar(128) AS table_name,
       r.relowner::bigint AS owner_id,
       pg_get_userbyid(r.relowner)::varchar(128) AS owner_name,
       r.relpersistence = 't' AS is_temp_table,
       false AS is_system_table,
       0 AS force_outer,
       false AS is_flextable,
       false AS has_aggregate_projection,
       ''::varchar(128) AS system_table_creator,
       ''::varchar(8192) AS partition_expression,
       NULL::timestamptz AS create_time
FROM v_catalog.user_relations r
WHERE r.relkind IN ('r', 'p', 'f');

CREATE VIEW v_catalog.views AS
SELECT r.nsp_oid::bigint AS table_schema_id,
       r.nspname::varchar(128) AS table_schema,
       r.oid::bigint AS table_id,
       r.relname::varchar(128) AS table_name,
       r.relowner::bigint AS owner_id,
       pg_get_userbyid(r.relowner)::varchar(128) AS owner_name,
       pg_get_viewdef(r.oid)::varchar(65000) AS view_definition,
       false AS is_system_view,
       ''::varchar(128) AS system_view_creator,
       NULL::timestamptz AS create_time,
       r.relpersistence = 't' AS is_local_temp_view,
       false AS inherit_privileges
FROM v_catalog.user_relations r
WHERE r.relkind IN ('v', 'm');

CREATE VIEW v_catalog.relation_columns AS
SELECT r.oid::bigint AS table_id,
       r.nspname::varchar(128) AS table_schema,
       r.relname::varchar(128) AS table_name,
       r.relkind,
       false AS is_system_table,
       (r.oid || '-' || a.attnum)::varchar(128) AS column_id,
       a.attname::varchar(128) AS column_name,
       v_catalog.vertica_type_text(a.atttypid, a.atttypmod) AS data_type,
       v_catalog.vertica_type_id(a.atttypid, a.atttypmod) AS data_type_id,
       v_catalog.vertica_type_length(a.atttypid, a.atttypmod) AS data_type_length,
       CASE WHEN v_catalog.vertica_type_id(a.atttypid, a.atttypmod) IN (8, 9, 17, 115, 116, 117)
            THEN v_catalog.vertica_type_length(a.atttypid, a.atttypmod)::varchar(128) END
         AS character_maximum_length,
       CASE WHEN v_catalog.vertica_type_id(a.atttypid, a.atttypmod) = 16
            THEN information_schema._pg_numeric_precision(a.atttypid, a.atttypmod) END
         AS numeric_precision,
       CASE WHEN v_catalog.vertica_type_id(a.atttypid, a.atttypmod) = 16
            THEN information_schema._pg_numeric_scale(a.atttypid, a.atttypmod) END
         AS numeric_scale,
       CASE WHEN v_catalog.vertica_type_id(a.atttypid, a.atttypmod) IN (11, 12, 13, 15)
            THEN CASE WHEN a.atttypmod >= 0 THEN a.atttypmod ELSE 6 END END
         AS datetime_precision,
       CASE WHEN v_catalog.vertica_type_id(a.atttypid, a.atttypmod) IN (14, 114)
            THEN CASE WHEN a.atttypmod >= 0 AND (a.atttypmod & 65535) <> 65535
                      THEN a.atttypmod & 65535 ELSE 6 END END
         AS interval_precision,
       a.attnum::int AS ordinal_position,
       NOT a.attnotnull AS is_nullable,
       pg_get_expr(d.adbin, d.adrelid)::varchar(8192) AS column_default,
       ''::varchar(8192) AS column_set_using,
       a.attidentity <> '' AS is_identity
FROM v_catalog.user_relations r
JOIN pg_attribute a ON a.attrelid = r.oid AND a.attnum > 0 AND NOT a.attisdropped
LEFT JOIN pg_attrdef d ON d.adrelid = r.oid AND d.adnum = a.attnum;

CREATE VIEW v_catalog.columns AS
SELECT table_id, table_schema, table_name, is_system_table, column_id, column_name, data_type,
       data_type_id, data_type_length, character_maximum_length, numeric_precision,
       numeric_scale, datetime_precision, interval_precision, ordinal_position, is_nullable,
       column_default, column_set_using, is_identity
FROM v_catalog.relation_columns
WHERE relkind IN ('r', 'p', 'f');

CREATE VIEW v_catalog.view_columns AS
SELECT table_id, table_schema, table_name, column_id, column_name, data_type, data_type_id,
       data_type_length, character_maximum_length, numeric_precision, numeric_scale,
       datetime_precision, interval_precision, ordinal_position
FROM v_catalog.relation_columns
WHERE relkind IN ('v', 'm');

-- A one-node cluster: this server. Its address is the loopback one the server listens on by
-- default. Unqualified `nodes` finds it because sessions put v_catalog on their search path.
CREATE VIEW v_catalog.nodes AS
SELECT ('v_' || current_database() || '_node0001')::varchar(128) AS node_name,
       45035996273704980::bigint AS node_id,
       'UP'::varchar(128) AS node_state,
       true AS is_primary,
       '127.0.0.1'::varchar(80) AS node_address,
       'ipv4'::varchar(10) AS node_address_family,
       '127.0.0.1'::varchar(8192) AS export_address,
       'ipv4'::varchar(10) AS export_address_family,
       ('/data/' || current_database() || '/v_' || current_database() || '_node0001_catalog')
         ::varchar(8192) AS catalog_path,
       'PERMANENT'::varchar(9) AS node_type,
       false AS is_ephemeral,
       NULL::varchar(128) AS standing_in_for,
       'default_subcluster'::varchar(128) AS subcluster_name,
       now() AS last_msg_from_node_at,
       NULL::timestamptz AS node_down_since;
