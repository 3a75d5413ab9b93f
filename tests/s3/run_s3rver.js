// Starts s3rver for one test or benchmark run: node run_s3rver.js <data folder> <bucket>...
// Listens on 127.0.0.1 at a port the system picks and prints it alone on the first line;
// "<bucket>.localhost" names reach a bucket too. Ends when its standard input closes, so it
// never outlives the program that started it.
'use strict';
const S3rver = require('s3rver');

const [dir, ...buckets] = process.argv.slice(2);
if (!dir) {
  console.error('usage: node run_s3rver.js <data folder> <bucket>...');
  process.exit(2);
}
const server = new S3rver({
  address: '127.0.0.1',
  port: 0,
  silent: true,
  directory: dir,
  serviceEndpoint: 'localhost',
  configureBuckets: buckets.map((name) => ({ name })),
});
server.run().then(
  ({ port }) => process.stdout.write(port + '\n'),
  (err) => {
    console.error(err);
    process.exit(1);
  },
);
process.stdin.on('end', () => process.exit(0));
process.stdin.on('error', () => process.exit(0));
process.stdin.resume();
