'use strict';
// Flood benchmark. The victim is the messenger page showing its room; a second member, holding the
// room's keys, sends `count` chat messages in one burst on its data channel to the victim. Prints the
// time from the first send until the victim's feed shows every message (and its saved history holds
// them), the longest gap of a 5 ms timer in the victim's page, its longest task, and the longest
// wait for an evaluation from outside. Goal: the whole burst under 2 s, no stall over 100 ms.
//   node bench/flood.js [--count 5000] [--timeout-s 1200]
const h = require('../tests/browser/fixtures/hostile/kit.js');

const arg = (name, dflt) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? Number(process.argv[i + 1]) : dflt;
};
const COUNT = arg('count', 5000);
const TIMEOUT_MS = arg('timeout-s', 1200) * 1000;

async function savedCount(page, channelId) {
  return page.evaluate((ch) => {
    const rooms = JSON.parse(localStorage.getItem('history.json') || '{}');
    return Object.values(rooms).reduce((n, r) => n + ((r.messages && r.messages[ch]) || []).filter((m) => /^flood /.test(m.text)).length, 0);
  }, channelId);
}

(async () => {
  const world = await h.startHostileWorld();
  try {
    const { victim, room } = await h.victimWithRoom(world, '피해자');
    const attacker = await h.meshMember(world, '공격자', room);
    const victimPeerId = h.kit.peerIdOf(world, '피해자');
    await h.waitOpenTo(attacker, [victimPeerId]);
    await h.kit.waitMembers(victim.page, 2);
    const channelId = room.channels[0].id;
    const before = await h.feedCount(victim.page);

    await h.watchFeedCount(victim.page, before + COUNT);
    await h.startStallProbe(victim.page);
    const answers = h.startAnswerProbe(victim.page);
    const { started } = await h.blast(attacker, victimPeerId, async ([n, ch]) => {
      const key = await T.mesh._ensureChannelKey(ch);
      const out = [];
      for (let i = 0; i < n; i++) {
        out.push(JSON.stringify({ type: 'CHAT_MSG', channelId: ch, ciphertext: await CryptoHelper.encrypt(key, `flood ${i}`), ttl: 3 }));
      }
      return out;
    }, [COUNT, channelId]);
    const shownAt = await h.feedReachedAt(victim.page, TIMEOUT_MS);
    const answerMax = await answers.stop();
    const stall = await h.readStallProbe(victim.page);
    const savedBy = Date.now();
    while ((await savedCount(victim.page, channelId)) < COUNT && Date.now() - savedBy < 30000) await h.kit.sleep(50);
    const saved = await savedCount(victim.page, channelId);
    const seconds = (shownAt - started) / 1000;
    console.log(`flood: ${COUNT} chat messages filed and shown in ${seconds.toFixed(2)} s (goal < 2 s)`);
    console.log(`flood: longest stall ${stall.maxGap} ms (5 ms timer gap; goal < 100 ms), longest task ${stall.maxTask} ms, longest answer to an evaluation ${answerMax} ms`);
    console.log(`flood: saved history holds ${saved} of ${COUNT}`);
  } finally {
    await world.close();
  }
})().catch((e) => { console.error(e); process.exit(1); });
