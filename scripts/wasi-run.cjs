'use strict';
// Runs a WebAssembly (WASI) program of the wasm32 build under Node.js:
//   node --no-warnings scripts/wasi-run.cjs PROGRAM.wasm [ARGUMENTS...]
// The program gets this process's standard streams, environment, working
// folder (relative names) and the folders of the file system (absolute
// names); its exit status is this process's.
const { WASI } = require('node:wasi');
const fs = require('node:fs');
const path = require('node:path');

const [file, ...args] = process.argv.slice(2);
if (!file) {
  process.stderr.write('usage: node scripts/wasi-run.cjs PROGRAM.wasm [ARGUMENTS...]\n');
  process.exit(2);
}
// Every folder at the top of the file system under its own name (absolute
// names), then the working folder as "." (relative names).
const preopens = {};
for (const entry of fs.readdirSync('/', { withFileTypes: true })) {
  if (entry.isDirectory()) preopens[`/${entry.name}`] = `/${entry.name}`;
}
preopens['.'] = process.cwd();
const wasi = new WASI({
  version: 'preview1',
  args: [path.basename(file, '.wasm'), ...args],
  env: process.env,
  preopens,
  returnOnExit: true,
});
let wasmModule;
try {
  wasmModule = new WebAssembly.Module(fs.readFileSync(file));
} catch (error) {
  process.stderr.write(`wasi-run: cannot load ${file}: ${error.message}\n`);
  process.exit(2);
}
const instance = new WebAssembly.Instance(wasmModule, wasi.getImportObject());
process.exitCode = wasi.start(instance);
