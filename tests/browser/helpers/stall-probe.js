'use strict';
// How long a page's event loop stalls, measured inside the page.

// In the page: the longest gap between ticks of a 5 ms timer chain, and the longest task
// the browser reports, from now until the probe is read.
async function startStallProbe(page) {
  await page.evaluate(() => {
    const p = { maxGap: 0, maxTask: 0, last: performance.now(), running: true };
    window.__stall = p;
    const tick = () => {
      const now = performance.now();
      p.maxGap = Math.max(p.maxGap, now - p.last);
      p.last = now;
      if (p.running) setTimeout(tick, 5);
    };
    setTimeout(tick, 5);
    try {
      p.observer = new PerformanceObserver((list) => {
        for (const e of list.getEntries()) p.maxTask = Math.max(p.maxTask, e.duration);
      });
      p.observer.observe({ type: 'longtask' });
    } catch { /* no long-task timing */ }
  });
}

async function readStallProbe(page) {
  return page.evaluate(() => {
    const p = window.__stall;
    p.running = false;
    if (p.observer) p.observer.disconnect();
    return { maxGap: Math.round(p.maxGap), maxTask: Math.round(p.maxTask) };
  });
}

module.exports = { startStallProbe, readStallProbe };
