// Polling for the end-to-end tests.

// Polls `check()` (sync or async) every `intervalMs` until it returns a truthy
// value, which it returns; throws after `timeoutMs`.
export async function eventually(check, timeoutMs = 20000, what = 'condition', intervalMs = 100) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}
