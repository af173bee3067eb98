// Reads one statement's whole result with the official Node.js client (vertica-nodejs) and
// prints rows/s, its CPU and peak RSS, for comparison with the service's own driver.
//   NODE_PATH=tests/vertica-sim/node/node_modules node bench/connector/nodejs_read.js <sql>
// Uses the DV_TEST_VERTICA_* settings of scripts/test-env.
'use strict'
const { Client, Query } = require('vertica-nodejs')

async function main () {
  const sql = process.argv[2]
  const env = process.env
  const client = new Client({
    host: env.DV_TEST_VERTICA_HOST,
    port: Number(env.DV_TEST_VERTICA_PORT),
    database: env.DV_TEST_VERTICA_DATABASE,
    user: env.DV_TEST_VERTICA_USER,
    password: env.DV_TEST_VERTICA_PASSWORD
  })
  await client.connect()
  const cpu0 = process.cpuUsage()
  const started = process.hrtime.bigint()
  // Rows are counted as they arrive (a row event per row), not gathered into one array.
  let rows = 0
  await new Promise((resolve, reject) => {
    const query = client.query(new Query(sql))
    query.on('row', () => { rows++ })
    query.on('error', reject)
    query.on('end', resolve)
  })
  const seconds = Number(process.hrtime.bigint() - started) / 1e9
  const cpu = process.cpuUsage(cpu0)
  await client.end()
  const peak = process.resourceUsage().maxRSS / 1024
  console.log(`nodejs client (vertica-nodejs) rows=${rows} seconds=${seconds.toFixed(3)} ` +
    `rows/s=${Math.round(rows / seconds)} cpu_s=${((cpu.user + cpu.system) / 1e6).toFixed(2)} ` +
    `peak_rss_MB=${peak.toFixed(1)}`)
}

main().catch((err) => { console.error(`nodejs client failed: ${err.message}`); process.exit(1) })
