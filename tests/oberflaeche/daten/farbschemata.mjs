// Writes farbschemata.json: the tonal-spot colour schemes (2021 colours, standard contrast)
// of a few seed colours, light and dark, as computed by the Material colour utilities.
// The C++ port is checked against this file. Made once with
//   npm install @material/material-color-utilities@0.3.0
//   node farbschemata.mjs > farbschemata.json
// run in the folder that holds the installed package.
import {Hct, SchemeTonalSpot} from '@material/material-color-utilities';

const seeds = [0xFF6750A4, 0xFF9184D9, 0xFF5D5294, 0xFF33FF66, 0xFFFFB000, 0xFFC9A227, 0xFF3DDCCB, 0xFFE53935];
const members = [
  'primary', 'onPrimary', 'primaryContainer', 'onPrimaryContainer', 'inversePrimary',
  'secondary', 'onSecondary', 'secondaryContainer', 'onSecondaryContainer',
  'tertiary', 'onTertiary', 'tertiaryContainer', 'onTertiaryContainer',
  'error', 'onError', 'errorContainer', 'onErrorContainer',
  'background', 'onBackground', 'surface', 'onSurface', 'surfaceVariant', 'onSurfaceVariant',
  'surfaceDim', 'surfaceBright', 'surfaceContainerLowest', 'surfaceContainerLow', 'surfaceContainer',
  'surfaceContainerHigh', 'surfaceContainerHighest', 'inverseSurface', 'inverseOnSurface',
  'outline', 'outlineVariant', 'shadow', 'scrim', 'surfaceTint',
];
const hex = (argb) => '0x' + (argb >>> 0).toString(16).toUpperCase().padStart(8, '0');
const out = [];
for (const seed of seeds) {
  for (const dark of [false, true]) {
    const scheme = new SchemeTonalSpot(Hct.fromInt(seed), dark, 0.0);
    const colours = {};
    for (const m of members) colours[m] = hex(scheme[m]);
    out.push({seed: hex(seed), dark, colours});
  }
}
process.stdout.write(JSON.stringify(out, null, 1) + '\n');
