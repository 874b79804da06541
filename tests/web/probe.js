// Prints what the server offers the browser tests (see probe in harness.js).
import { probe } from './harness.js';

process.stdout.write(JSON.stringify(await probe()));
