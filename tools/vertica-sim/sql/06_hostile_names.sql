-- Names and texts that would end an identifier, a text or a statement if they were spliced
-- into SQL unquoted: quotes, backslashes, ";", "--" and "/* */".
SET ROLE vsim;

CREATE SCHEMA hostile;
CREATE TABLE hostile."semi; -- /* x */ back\slash ""q"" 'tick'" (
  id int,
  "col; -- /* */ \ ""q"" 'tick'" varchar(64)
);
INSERT INTO hostile."semi; -- /* x */ back\slash ""q"" 'tick'" VALUES
  (1, 'text; -- /* */ \ "q" ''tick'''),
  (2, '''; drop table sample.sales; --');
