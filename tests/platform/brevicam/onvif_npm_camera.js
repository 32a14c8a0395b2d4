// Drives the npm "onvif" client through what a viewer does beside the
// stream: scopes, event properties, a pull-point event, a snapshot fetched
// from the snapshot address (written to OUT_JPEG), and PTZ status around
// absolute, relative and home moves. Prints key=value lines; exits 1 with
// an error= line when a step fails.
// usage: node onvif_npm_camera.js MODULE_DIR HOST PORT USER PASSWORD OUT_JPEG
'use strict';
const fs = require('fs');
const http = require('http');
const path = require('path');
const [moduleDir, host, port, user, password, outJpeg] = process.argv.slice(2);
const { Cam } = require(path.join(moduleDir, 'onvif'));

function fail(step, err) {
  console.log('error=' + step + ': ' + (err && err.message ? err.message : err));
  process.exit(1);
}
const timer = setTimeout(() => fail('everything', 'no answer within 60 s'), 60000);

// Runs the steps in order; each gets (cam, next).
function run(cam, steps) {
  const step = steps.shift();
  if (!step) {
    clearTimeout(timer);
    console.log('done=1');
    process.exit(0);
  }
  step(cam, () => run(cam, steps));
}

function status(cam, label, next) {
  cam.getStatus({}, (err, s) => {
    if (err) return fail('status ' + label, err);
    console.log('status=' + label + ' ' + s.position.x + ' ' + s.position.y + ' ' + s.position.zoom + ' ' +
                (s.moveStatus && s.moveStatus.panTilt) + ' ' + (s.moveStatus && s.moveStatus.zoom));
    next();
  });
}

new Cam({ hostname: host, port: Number(port), username: user, password: password, timeout: 10000 }, function (err) {
  if (err) return fail('connect', err);
  run(this, [
    (cam, next) => cam.getScopes((err, scopes) => {
      if (err) return fail('scopes', err);
      for (const s of scopes) console.log('scope=' + s.scopeItem);
      next();
    }),
    (cam, next) => cam.getEventProperties((err, p) => {
      if (err) return fail('event properties', err);
      const rule = p.topicSet && p.topicSet.ruleEngine;
      console.log('topic=' + (rule && rule.cellMotionDetector && rule.cellMotionDetector.motion ?
                             'RuleEngine/CellMotionDetector/Motion' : JSON.stringify(p.topicSet)));
      next();
    }),
    (cam, next) => {
      // The client creates a pull point and pulls; the test posts one
      // motion event once a pull is waiting.
      const onEvent = (message) => {
        cam.removeListener('event', onEvent);
        const topic = message.topic && message.topic._;
        const data = message.message && message.message.message && message.message.message.data;
        const item = data && data.simpleItem && data.simpleItem.$;
        console.log('event=' + topic + ' ' + (item ? item.Name + '=' + item.Value : ''));
        next();
      };
      cam.on('eventsError', (e) => fail('events', e));
      cam.on('event', onEvent);
    },
    (cam, next) => cam.getSnapshotUri({}, (err, res) => {
      if (err) return fail('snapshot address', err);
      console.log('snapshot_uri=' + res.uri);
      http.get(res.uri, (r) => {
        const chunks = [];
        r.on('data', (c) => chunks.push(c));
        r.on('end', () => {
          const body = Buffer.concat(chunks);
          console.log('snapshot_status=' + r.statusCode);
          console.log('snapshot_type=' + r.headers['content-type']);
          fs.writeFileSync(outJpeg, body);
          next();
        });
      }).on('error', (e) => fail('snapshot', e));
    }),
    (cam, next) => status(cam, 'start', next),
    (cam, next) => cam.absoluteMove({ x: 0.5, y: -0.25, zoom: 0.5 }, (err) => err ? fail('absolute move', err) : next()),
    (cam, next) => status(cam, 'absolute', next),
    (cam, next) => cam.relativeMove({ x: 0.75, y: 0.125, zoom: 0.25 }, (err) => err ? fail('relative move', err) : next()),
    (cam, next) => status(cam, 'relative', next),
    (cam, next) => cam.gotoHomePosition({}, (err) => err ? fail('home', err) : next()),
    (cam, next) => status(cam, 'home', next),
  ]);
});
