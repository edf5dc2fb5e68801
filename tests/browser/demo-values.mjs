// The demo device's values at start, in the preset file's form (shared by the page's browser
// tests and the unit tests of its pure parts, which load without a browser).
export const DEMO = {
  inputs: [
    { channel: 1, gain: 24, phantom: true, hpf: true, pad: false, mode: 0 },
    { channel: 2, gain: 18, phantom: false, hpf: true, pad: false, mode: 0 },
  ],
  outputs: [{ channel: 1, level: 252, mute: false }, { channel: 2, level: 252, mute: false }],
  input_link: false,
  output_link: true,
};
