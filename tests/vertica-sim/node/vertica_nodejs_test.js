// The Vertica-protocol simulator against the official Node.js client (vertica-nodejs), a
// client written outside this project: logins, plain and bound queries, every type's text,
// server errors with their SQL state and Vertica error code, DDL that commits on its own,
// the order of ParameterStatus and CommandComplete, and command tags.
'use strict'

const SKIP = 77 // ctest's SKIP_RETURN_CODE for this test
const env = process.env
const required = ['DV_TEST_VERTICA_HOST', 'DV_TEST_VERTICA_PORT', 'DV_TEST_VERTICA_DATABASE',
  'DV_TEST_VERTICA_USER', 'DV_TEST_VERTICA_PASSWORD']
const missing = required.filter((name) => !env[name])
if (missing.length > 0) {
  console.log(`skipped: ${missing.join(', ')} not set (run scripts/test-env up and source build/test-env/env.sh)`)
  process.exit(SKIP)
}

const test = require('node:test')
const assert = require('node:assert/strict')
const { Client } = require('vertica-nodejs')
const { Parser } = require('v-protocol/dist/parser')

// The client drops the Vertica error code (field 'V') when it decodes an ErrorResponse; keep
// it on the error object so the tests can see it.
const parseErrorMessage = Parser.prototype.parseErrorMessage
Parser.prototype.parseErrorMessage = function (offset, length, bytes, name) {
  const message = parseErrorMessage.call(this, offset, length, bytes, name)
  let pos = offset
  while (pos < bytes.length && bytes[pos] !== 0) {
    const field = String.fromCharCode(bytes[pos])
    const end = bytes.indexOf(0, pos + 1)
    if (field === 'V') message.verticaCode = bytes.toString('utf8', pos + 1, end)
    pos = end + 1
  }
  return message
}

// Every value as the server's text, so the test sees exactly what went over the wire.
const rawText = { getTypeParser: () => (value) => value }

function connectAs (user, password, extra = {}) {
  const client = new Client({
    host: env.DV_TEST_VERTICA_HOST,
    port: Number(env.DV_TEST_VERTICA_PORT),
    database: env.DV_TEST_VERTICA_DATABASE,
    user,
    password,
    connectionTimeoutMillis: 10000,
    ...extra
  })
  return client.connect().then(() => client)
}

const logins = [
  ['SHA-512', env.DV_TEST_VERTICA_USER, env.DV_TEST_VERTICA_PASSWORD],
  ['MD5', env.DV_TEST_VERTICA_MD5_USER || 'md5user', env.DV_TEST_VERTICA_MD5_PASSWORD || 'md5pass'],
  ['cleartext', env.DV_TEST_VERTICA_PLAIN_USER || 'plainuser', env.DV_TEST_VERTICA_PLAIN_PASSWORD || 'plainpass'],
  ['older SHA-512 hash code', 'hashuser', 'hashpass']
]

test('logins', async (t) => {
  for (const [method, user, password] of logins) {
    await t.test(`${method} login runs a query`, async () => {
      const client = await connectAs(user, password)
      try {
        const result = await client.query('SELECT 1 AS one, current_user IS NOT NULL AS ok')
        assert.deepEqual(result.rows, [{ one: 1, ok: true }])
      } finally {
        await client.end()
      }
    })
  }

  await t.test('wrong password is refused with 28000 / 2248', async () => {
    await assert.rejects(connectAs(env.DV_TEST_VERTICA_USER, 'not-the-password'), (err) => {
      assert.equal(err.code, '28000')
      assert.equal(err.severity, 'FATAL')
      assert.equal(err.verticaCode, '2248')
      assert.match(err.message, /^Authentication failed for username "/)
      return true
    })
  })

  await t.test('unknown database is refused with 3D000', async () => {
    await assert.rejects(
      connectAs(env.DV_TEST_VERTICA_USER, env.DV_TEST_VERTICA_PASSWORD, { database: 'no_such_db' }),
      (err) => {
        assert.equal(err.code, '3D000')
        assert.match(err.message, /Database "no_such_db" does not exist/)
        return true
      })
  })
})

test('queries', async (t) => {
  const client = await connectAs(env.DV_TEST_VERTICA_USER, env.DV_TEST_VERTICA_PASSWORD, { types: rawText })
  t.after(() => client.end())

  await t.test('every type, its type id and its text', async () => {
    const result = await client.query('SELECT * FROM sample.all_types WHERE id IN (1, 2, 3) ORDER BY id')
    const typeIds = Object.fromEntries(result.fields.map((f) => [f.name, f.dataTypeID]))
    assert.deepEqual(typeIds, {
      id: 6,
      c_bool: 5,
      c_int: 6,
      c_float: 7,
      c_numeric: 16,
      c_char: 8,
      c_varchar: 9,
      c_long_varchar: 115,
      c_date: 10,
      c_time: 11,
      c_timetz: 15,
      c_timestamp: 12,
      c_timestamptz: 13,
      c_interval: 14,
      c_interval_ym: 114,
      c_uuid: 20,
      c_binary: 117,
      c_varbinary: 17,
      c_long_varbinary: 116
    })
    const [full, nulls, edge] = result.rows
    assert.deepEqual(full, {
      id: '1',
      c_bool: 't',
      c_int: '42',
      c_float: '3.25',
      c_numeric: '1234.500',
      c_char: 'ab   ',
      c_varchar: 'hello',
      c_long_varchar: 'a long text',
      c_date: '2024-05-01',
      c_time: '10:15:30.5',
      c_timetz: '10:15:30+02',
      c_timestamp: '2024-05-01 10:15:30.123456',
      c_timestamptz: '2024-05-01 10:15:30+00',
      c_interval: '1 02:03:04.5',
      c_interval_ym: '1-2',
      c_uuid: '372fd680-6a72-4003-96b0-10bbe78cd635',
      c_binary: 'ab\\000\\000',
      c_varbinary: 'a\\\\b\\001',
      c_long_varbinary: '\\377\\000'
    })
    for (const [name, value] of Object.entries(nulls)) {
      if (name !== 'id') assert.equal(value, null, `${name} of the NULL row`)
    }
    assert.equal(edge.c_int, '-9223372036854775808')
    assert.equal(edge.c_float, 'NaN')
    assert.equal(edge.c_varchar, 'O\'Brien – ü "q" %_')
    assert.equal(edge.c_date, '0044-03-15 BC')
    assert.equal(edge.c_timestamptz, '2020-01-01 23:34:05+00')
    assert.equal(edge.c_interval, '-00:10:30')
    assert.equal(edge.c_interval_ym, '-1-2')
  })

  await t.test('floats carry 15 significant digits', async () => {
    const result = await client.query("SELECT c_float FROM sample.all_types WHERE id IN (4, 5, 6) ORDER BY id")
    assert.deepEqual(result.rows.map((r) => r.c_float), ['Infinity', '-Infinity', '1.23456789012346'])
  })

  await t.test('bound parameters with quotes and percent signs', async () => {
    const result = await client.query(
      'SELECT id, c_varchar FROM sample.all_types WHERE c_varchar = ? OR id = ? ORDER BY id',
      ['O\'Brien – ü "q" %_', 1])
    assert.deepEqual(result.rows, [
      { id: '1', c_varchar: 'hello' },
      { id: '3', c_varchar: 'O\'Brien – ü "q" %_' }
    ])
    const nothing = await client.query('SELECT count(*) AS n FROM sample.all_types WHERE c_varchar = ?',
      ["' OR '1'='1"])
    assert.deepEqual(nothing.rows, [{ n: '0' }])
  })

  await t.test('bound NULL and a pattern', async () => {
    const result = await client.query(
      'SELECT table_name FROM v_catalog.tables WHERE table_schema = ? AND table_name ILIKE ? ORDER BY 1',
      ['sample', '%sales%'])
    assert.deepEqual(result.rows.map((r) => r.table_name), ['pre_sales', 'sales', 'SALES_2024'].sort())
    const isNull = await client.query('SELECT ? IS NULL AS n', [null])
    assert.deepEqual(isNull.rows, [{ n: 't' }])
  })

  await t.test('DML answers one OUTPUT row with the count', async () => {
    await client.query('CREATE TEMPORARY TABLE node_dml (id int)')
    const inserted = await client.query('INSERT INTO node_dml SELECT generate_series(1, 3)')
    assert.deepEqual(inserted.fields.map((f) => [f.name, f.dataTypeID]), [['OUTPUT', 6]])
    assert.deepEqual(inserted.rows, [{ OUTPUT: '3' }])
    const deleted = await client.query('DELETE FROM node_dml WHERE id > ?', [1])
    assert.deepEqual(deleted.rows, [{ OUTPUT: '2' }])
  })

  await t.test('several statements in one query', async () => {
    const results = await client.query("SELECT 1 AS a; SELECT 'x' AS b")
    assert.equal(results.length, 2)
    assert.deepEqual(results[0].rows, [{ a: '1' }])
    assert.deepEqual(results[1].rows, [{ b: 'x' }])
  })
})

test('server errors carry the SQL state and the Vertica code', async (t) => {
  const client = await connectAs(env.DV_TEST_VERTICA_USER, env.DV_TEST_VERTICA_PASSWORD)
  t.after(() => client.end())
  const cases = [
    ['missing table', 'SELECT * FROM sample.no_such_table', '42V01', '4566', /^Relation "sample.no_such_table" does not exist$/],
    ['syntax error', 'SELEC 1', '42601', '4856', /^Syntax error at or near "SELEC"/],
    ['division by zero', 'SELECT 1 / 0', '22012', '3117', /^Division by zero$/],
    ['permission denied', 'SELECT * FROM sample.secret', '42501', '4367', /^Permission denied for relation secret$/],
    ['missing column', 'SELECT no_such_column FROM sample.sales', '42703', '2624', /^Column "no_such_column" does not exist$/],
    ['missing schema', 'SELECT * FROM no_such_schema.t', '3F000', '4650', /^Schema "no_such_schema" does not exist$/],
    ['COPY', 'COPY sample.sales FROM STDIN', '0A000', '0', /^COPY is not supported by this server/]
  ]
  for (const [name, sql, sqlstate, code, message] of cases) {
    await t.test(name, async () => {
      await assert.rejects(client.query(sql), (err) => {
        assert.equal(err.severity, 'ERROR')
        assert.equal(err.code, sqlstate)
        assert.equal(err.verticaCode, code)
        assert.match(err.message, message)
        return true
      })
    })
  }

  await t.test('an error in a bound statement leaves the session usable', async () => {
    await assert.rejects(client.query('SELECT * FROM sample.no_such_table WHERE id = ?', [1]),
      (err) => err.code === '42V01' && err.verticaCode === '4566')
    const result = await client.query('SELECT ? AS v', ['still here'])
    assert.deepEqual(result.rows, [{ v: 'still here' }])
  })
})

// The messages of one query as the client decoded them, in order: ParameterStatus as
// `S name=value`, CommandComplete as `C <tag>`.
async function wireEvents (client, sql, values) {
  const events = []
  const onStatus = (msg) => events.push(`S ${msg.parameterName}=${msg.parameterValue}`)
  const onComplete = (msg) => events.push(`C ${msg.text}`)
  client.connection.on('parameterStatus', onStatus)
  client.connection.on('commandComplete', onComplete)
  try {
    const result = await client.query(sql, values)
    return { events, result }
  } finally {
    client.connection.off('parameterStatus', onStatus)
    client.connection.off('commandComplete', onComplete)
  }
}

test('transactions, parameter status and command tags', async (t) => {
  const table = `node_ddl_${process.pid}`
  const connect = () => connectAs(env.DV_TEST_VERTICA_USER, env.DV_TEST_VERTICA_PASSWORD, { types: rawText })

  await t.test('ParameterStatus arrives before CommandComplete', async () => {
    const client = await connect()
    try {
      const off = await wireEvents(client, 'SET SESSION AUTOCOMMIT TO OFF')
      assert.deepEqual(off.events, ['S auto_commit=off', 'C SET'])
      const on = await wireEvents(client, 'SET SESSION AUTOCOMMIT TO ON')
      assert.deepEqual(on.events, ['S auto_commit=on', 'C SET'])
      const zone = await wireEvents(client, "SET TIMEZONE TO 'Asia/Kolkata'")
      assert.deepEqual(zone.events, ['S timezone=Asia/Kolkata', 'C SET'])
    } finally {
      await client.end()
    }
  })

  await t.test('SELECT and INSERT complete with an empty tag, DDL with its words', async () => {
    const client = await connect()
    try {
      const created = await wireEvents(client, 'CREATE TEMPORARY TABLE node_tags (id int)')
      assert.deepEqual(created.events, ['C CREATE TABLE'])
      const inserted = await wireEvents(client, 'INSERT INTO node_tags VALUES (1), (2)')
      assert.deepEqual(inserted.events, ['C '])
      assert.deepEqual(inserted.result.rows, [{ OUTPUT: '2' }])
      const selected = await wireEvents(client, 'SELECT id FROM node_tags ORDER BY id')
      assert.deepEqual(selected.events, ['C '])
      assert.deepEqual(selected.result.rows, [{ id: '1' }, { id: '2' }])
      const updated = await wireEvents(client, 'UPDATE node_tags SET id = 3 WHERE id = 2')
      assert.deepEqual(updated.events, ['C UPDATE'])
      // Bound statements end in PortalSuspended, without CommandComplete.
      const bound = await wireEvents(client, 'SELECT id FROM node_tags WHERE id = ?', [1])
      assert.deepEqual(bound.events, [])
      assert.deepEqual(bound.result.rows, [{ id: '1' }])
    } finally {
      await client.end()
    }
  })

  await t.test('DDL commits on its own with autocommit off', async () => {
    const writer = await connect()
    const reader = await connect()
    let writerOpen = true
    try {
      await writer.query('SET SESSION AUTOCOMMIT TO OFF')
      await writer.query(`CREATE TABLE ${table} (id int)`)
      // Seen at once from another session, and no transaction is left open.
      assert.deepEqual((await reader.query(`SELECT count(*) AS n FROM ${table}`)).rows, [{ n: '0' }])
      await writer.query(`INSERT INTO ${table} VALUES (1)`)
      assert.deepEqual((await reader.query(`SELECT count(*) AS n FROM ${table}`)).rows, [{ n: '0' }])
      // The next DDL commits the open insert with it.
      await writer.query(`ALTER TABLE ${table} ADD COLUMN note varchar(10)`)
      assert.deepEqual((await reader.query(`SELECT count(*) AS n FROM ${table}`)).rows, [{ n: '1' }])
      await writer.query(`INSERT INTO ${table} VALUES (2)`)
      writerOpen = false
      await writer.end() // without COMMIT: the second insert is rolled back, the DDL stays
      assert.deepEqual((await reader.query(`SELECT id, note FROM ${table}`)).rows, [{ id: '1', note: null }])
    } finally {
      if (writerOpen) await writer.end()
      await reader.query(`DROP TABLE IF EXISTS ${table}`)
      await reader.end()
    }
  })
})

// The simulator that requires TLS (DV_TEST_VERTICA_TLS_PORT, its CA in DV_TEST_VERTICA_TLS_CA).
test('TLS', { skip: !env.DV_TEST_VERTICA_TLS_PORT && 'DV_TEST_VERTICA_TLS_PORT not set' }, async (t) => {
  const tlsPort = Number(env.DV_TEST_VERTICA_TLS_PORT)
  const overTls = (extra) => connectAs(env.DV_TEST_VERTICA_USER, env.DV_TEST_VERTICA_PASSWORD,
    { port: tlsPort, ...extra })

  const modes = [
    ['require', { tls_mode: 'require' }],
    ['verify-ca', { tls_mode: 'verify-ca', tls_trusted_certs: env.DV_TEST_VERTICA_TLS_CA }],
    ['verify-full by name', { host: 'localhost', tls_mode: 'verify-full', tls_trusted_certs: env.DV_TEST_VERTICA_TLS_CA }],
    ['verify-full by address', { host: '127.0.0.1', tls_mode: 'verify-full', tls_trusted_certs: env.DV_TEST_VERTICA_TLS_CA }]
  ]
  for (const [name, extra] of modes) {
    await t.test(`${name}: login and a query over TLS`, async () => {
      const client = await overTls(extra)
      try {
        const result = await client.query('SELECT 1 AS one, $1::varchar AS echoed', ['through TLS'])
        assert.deepEqual(result.rows, [{ one: 1, echoed: 'through TLS' }])
      } finally {
        await client.end()
      }
    })
  }

  await t.test('a session without TLS is refused with an authentication error', async () => {
    await assert.rejects(overTls({}), (err) => {
      assert.equal(err.code, '28000')
      assert.equal(err.severity, 'FATAL')
      assert.match(err.message, /TLS/)
      return true
    })
  })

  await t.test('verify-ca without the test CA fails the handshake', async () => {
    await assert.rejects(overTls({ tls_mode: 'verify-ca' }))
  })
})
