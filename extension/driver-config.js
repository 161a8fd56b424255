// Test-driver hook for tests/browser: the browser tests write their local driver's URL
// here (http://127.0.0.1:PORT) in their copy of the extension. Empty in the example.
// eslint-disable-next-line no-unused-vars
var CARDBRIDGE_DRIVER = "";
