// Connects the npm "onvif" client to a device and prints what it read,
// one key=value per line; exits 1 with an error= line when a step fails.
// usage: node onvif_npm_client.js MODULE_DIR HOST PORT USER PASSWORD
'use strict';
const path = require('path');
const [moduleDir, host, port, user, password] = process.argv.slice(2);
const { Cam } = require(path.join(moduleDir, 'onvif'));

function fail(step, err) {
  console.log('error=' + step + ': ' + (err && err.message ? err.message : err));
  process.exit(1);
}
const timer = setTimeout(() => fail('everything', 'no answer within 20 s'), 20000);

new Cam({ hostname: host, port: Number(port), username: user, password: password, timeout: 5000 }, function (err) {
  if (err) return fail('connect', err);
  const cam = this;
  console.log('media2=' + (cam.media2Support ? 1 : 0));
  cam.getDeviceInformation((err, info) => {
    if (err) return fail('device information', err);
    for (const key of ['manufacturer', 'model', 'firmwareVersion', 'serialNumber', 'hardwareId'])
      console.log(key + '=' + info[key]);
    const profiles = cam.profiles || [];
    console.log('profiles=' + profiles.length);
    let i = 0;
    const next = () => {
      if (i >= profiles.length) {
        clearTimeout(timer);
        console.log('done=1');
        return;
      }
      const p = profiles[i++];
      const enc = p.videoEncoderConfiguration || {};
      const res = enc.resolution || {};
      console.log('profile=' + p.$.token + ' ' + enc.encoding + ' ' + res.width + 'x' + res.height);
      cam.getStreamUri({ protocol: 'RTSP', profileToken: p.$.token }, (err, stream) => {
        if (err) return fail('stream address', err);
        console.log('uri=' + p.$.token + ' ' + stream.uri);
        next();
      });
    };
    next();
  });
});
