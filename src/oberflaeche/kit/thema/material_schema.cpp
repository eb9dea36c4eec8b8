/*
 * Turns one seed colour and a light or dark flag into a filled Schema of opaque colours, and
 * converts single colours between ARGB and hue, chroma and tone. The seed's CAM16 hue feeds six
 * tonal palettes; a role names its palette, its base tone per mode and the contrast it needs, and
 * the class at the end resolves that to a tone, reading other roles' tones first where they act as
 * background. The solver then searches for an RGB colour with that hue, chroma and luminance. The
 * calculations share one set of viewing conditions, built on first use, and two solver matrices
 * have the same conditions worked into their numbers, so these must change together.
 */
#include "oberflaeche/kit/thema/material_schema.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>

// Follows the Material colour utilities step by step (CAM16 viewing conditions, the HCT
// solver, tonal palettes and the dynamic colours of the 2021 scheme), with their names, so
// that the results match theirs to the bit.
namespace kelto::material {
namespace {

constexpr double kPi = 3.14159265358979323846;
using Vec3 = std::array<double, 3>;
using Mat3 = std::array<Vec3, 3>;

// JavaScript's Math.round: halves go towards positive infinity.
double jsRound(double x) { return std::floor(x + 0.5); }

// Zero gives 0, so black passes through the adaptation formulas as an exact zero.
double signum(double x) { return x < 0 ? -1.0 : (x == 0 ? 0.0 : 1.0); }
double lerp(double start, double stop, double amount) { return (1.0 - amount) * start + amount * stop; }
double clampDouble(double lo, double hi, double x) { return x < lo ? lo : (x > hi ? hi : x); }
// std::fmod keeps the sign of its first argument, so -30 stays -30 and needs the added 360 to
// become 330. The result lies in [0, 360).
double sanitizeDegrees(double degrees) {
  degrees = std::fmod(degrees, 360.0);
  if (degrees < 0) degrees += 360.0;
  return degrees;
}
// Each result is the dot product of the input with one row of m. Matrices are therefore written
// for column vectors, even though the parameter is called row.
Vec3 matrixMultiply(const Vec3& row, const Mat3& m) {
  return {row[0] * m[0][0] + row[1] * m[0][1] + row[2] * m[0][2],
          row[0] * m[1][0] + row[1] * m[1][1] + row[2] * m[1][2],
          row[0] * m[2][0] + row[1] * m[2][1] + row[2] * m[2][2]};
}

// --- colour utilities ---

constexpr Mat3 kSrgbToXyz{
    {{0.41233895, 0.35762064, 0.18051042}, {0.2126, 0.7152, 0.0722}, {0.01932141, 0.11916382, 0.95034478}}};
// Scaled so that Y is 100. Linear channels, luminances and tones all run from 0 to 100 here, and
// only packed colours use 0 to 255.
constexpr Vec3 kWhitePointD65{95.047, 100.0, 108.883};

int redFromArgb(Argb argb) { return static_cast<int>((argb >> 16) & 255); }
int greenFromArgb(Argb argb) { return static_cast<int>((argb >> 8) & 255); }
int blueFromArgb(Argb argb) { return static_cast<int>(argb & 255); }
// Masks each channel to eight bits and sets alpha to 255. The result can never be 0, which lets
// findResultByJ use 0 for "no colour found".
Argb argbFromRgb(int red, int green, int blue) {
  return 0xFF000000u | (static_cast<Argb>(red & 255) << 16) | (static_cast<Argb>(green & 255) << 8) |
         static_cast<Argb>(blue & 255);
}

// The curve behind L*: a cube root above e and a straight line below it. The two meet at e, where
// kappa * e is 8 and both give 24/116, so there is no jump at L* = 8.
double labF(double t) {
  const double e = 216.0 / 24389.0;
  const double kappa = 24389.0 / 27.0;
  return t > e ? std::pow(t, 1.0 / 3.0) : (kappa * t + 16) / 116;
}
// Inverse of labF. It compares the cube with e because the cube is already the candidate result,
// so both functions change branch at the same point.
double labInvf(double ft) {
  const double e = 216.0 / 24389.0;
  const double kappa = 24389.0 / 27.0;
  const double ft3 = ft * ft * ft;
  return ft3 > e ? ft3 : (116 * ft - 16) / kappa;
}

// Undoes the sRGB curve for one channel: 0 gives 0 and 255 gives 100. The small values take the
// linear branch.
double linearized(int rgbComponent) {
  const double normalized = rgbComponent / 255.0;
  if (normalized <= 0.040449936) return normalized / 12.92 * 100.0;
  return std::pow((normalized + 0.055) / 1.055, 2.4) * 100.0;
}
// Back from linear 0..100 to an 8-bit channel, for example 50 gives 187.5 and a little, so 188.
// The clamp absorbs overshoot such as the 100.01 that findResultByJ still accepts.
int delinearized(double rgbComponent) {
  const double normalized = rgbComponent / 100.0;
  const double d = normalized <= 0.0031308 ? normalized * 12.92 : 1.055 * std::pow(normalized, 1.0 / 2.4) - 0.055;
  return static_cast<int>(clampDouble(0, 255, jsRound(d * 255.0)));
}
Argb argbFromLinrgb(const Vec3& linrgb) {
  return argbFromRgb(delinearized(linrgb[0]), delinearized(linrgb[1]), delinearized(linrgb[2]));
}
Vec3 xyzFromArgb(Argb argb) {
  return matrixMultiply(
      {linearized(redFromArgb(argb)), linearized(greenFromArgb(argb)), linearized(blueFromArgb(argb))}, kSrgbToXyz);
}
// Tone to luminance. Tone 50 gives (66/116)^3 * 100, about 18.4, so the middle tone is far below
// half the luminance.
double yFromLstar(double lstar) { return 100.0 * labInvf((lstar + 16.0) / 116.0); }
double lstarFromY(double y) { return labF(y / 100.0) * 116.0 - 16.0; }
// Needs only Y of the colour, so hue and chroma have no influence on the tone.
double lstarFromArgb(Argb argb) { return 116.0 * labF(xyzFromArgb(argb)[1] / 100.0) - 16.0; }
Argb argbFromLstar(double lstar) {
  const int component = delinearized(yFromLstar(lstar));
  return argbFromRgb(component, component, component);
}

// --- viewing conditions (the defaults) ---

struct ViewingConditions {
  // In CAM16 terms: n is the relative background luminance, aw the achromatic response of white,
  // nbb and ncb the induction factors, c and nc the surround factors, fl the luminance adaptation
  // and z the lightness exponent base. makeViewingConditions fills the struct by position, so the
  // order of the fields matters.
  double n, aw, nbb, ncb, c, nc;
  Vec3 rgbD;
  double fl, fLRoot, z;
};

// Derives all the factors from the D65 white point, a background of tone 50 and an average
// surround. With surround 2.0, f is 1.0, which makes c 0.69 and nc 1.0.
ViewingConditions makeViewingConditions() {
  const Vec3 xyz = kWhitePointD65;
  const double adaptingLuminance = (200.0 / kPi) * yFromLstar(50.0) / 100.0;
  const double backgroundLstar = 50.0;
  const double surround = 2.0;
  // The white point in the CAM16 cone space. camFromArgb uses the same nine coefficients, and the
  // two must agree for white to come out as white.
  const double rW = xyz[0] * 0.401288 + xyz[1] * 0.650173 + xyz[2] * -0.051461;
  const double gW = xyz[0] * -0.250268 + xyz[1] * 1.204414 + xyz[2] * 0.045854;
  const double bW = xyz[0] * -0.002079 + xyz[1] * 0.048952 + xyz[2] * 0.953127;
  const double f = 0.8 + surround / 10.0;
  const double c = f >= 0.9 ? lerp(0.59, 0.69, (f - 0.9) * 10.0) : lerp(0.525, 0.59, (f - 0.8) * 10.0);
  // Degree of adaptation to the white point, here about 0.85. At 1 white would be discounted
  // fully, at 0 not at all; rgbD below mixes between the two.
  double d = f * (1.0 - (1.0 / 3.6) * std::exp((-adaptingLuminance - 42.0) / 92.0));
  d = d > 1.0 ? 1.0 : (d < 0.0 ? 0.0 : d);
  const double nc = f;
  const Vec3 rgbD{d * (100.0 / rW) + 1.0 - d, d * (100.0 / gW) + 1.0 - d, d * (100.0 / bW) + 1.0 - d};
  const double k = 1.0 / (5.0 * adaptingLuminance + 1.0);
  const double k4 = k * k * k * k;
  const double k4F = 1.0 - k4;
  const double fl = k4 * adaptingLuminance + 0.1 * k4F * k4F * std::cbrt(5.0 * adaptingLuminance);
  const double n = yFromLstar(backgroundLstar) / kWhitePointD65[1];
  const double z = 1.48 + std::sqrt(n);
  const double nbb = 0.725 / std::pow(n, 0.2);
  const double ncb = nbb;
  // Runs white through the same compression that camFromArgb applies to a colour, to get the
  // reference response aw.
  const Vec3 rgbAFactors{std::pow((fl * rgbD[0] * rW) / 100.0, 0.42), std::pow((fl * rgbD[1] * gW) / 100.0, 0.42),
                         std::pow((fl * rgbD[2] * bW) / 100.0, 0.42)};
  const Vec3 rgbA{(400.0 * rgbAFactors[0]) / (rgbAFactors[0] + 27.13),
                  (400.0 * rgbAFactors[1]) / (rgbAFactors[1] + 27.13),
                  (400.0 * rgbAFactors[2]) / (rgbAFactors[2] + 27.13)};
  // The same weighting as p2 in camFromArgb, since (40 r + 20 g + b) / 20 equals 2 r + g + 0.05 b.
  // White therefore has ac close to aw and a lightness j close to 100.
  const double aw = (2.0 * rgbA[0] + rgbA[1] + 0.05 * rgbA[2]) * nbb;
  return {n, aw, nbb, ncb, c, nc, rgbD, fl, std::pow(fl, 0.25), z};
}

// The function-local static is built at the first call and shared by all later ones. C++ makes
// that initialisation happen once even if several threads arrive together.
const ViewingConditions& vc() {
  static const ViewingConditions v = makeViewingConditions();
  return v;
}

// --- CAM16 hue and chroma of a colour ---

struct Cam {
  // Degrees in [0, 360).
  double hue;
  double chroma;
};

// The forward model: linear RGB to XYZ, to cone responses, to compressed responses, then to the
// opponent axes a and b, whose angle is the hue. Alpha is ignored. Black gives hue 0 and chroma 0,
// because all responses are zero and the 0.305 in t keeps the divisor above zero.
Cam camFromArgb(Argb argb) {
  const auto& v = vc();
  const double redL = linearized(redFromArgb(argb));
  const double greenL = linearized(greenFromArgb(argb));
  const double blueL = linearized(blueFromArgb(argb));
  const double x = 0.41233895 * redL + 0.35762064 * greenL + 0.18051042 * blueL;
  const double y = 0.2126 * redL + 0.7152 * greenL + 0.0722 * blueL;
  const double z = 0.01932141 * redL + 0.11916382 * greenL + 0.95034478 * blueL;
  const double rC = 0.401288 * x + 0.650173 * y - 0.051461 * z;
  const double gC = -0.250268 * x + 1.204414 * y + 0.045854 * z;
  const double bC = -0.002079 * x + 0.048952 * y + 0.953127 * z;
  const double rD = v.rgbD[0] * rC;
  const double gD = v.rgbD[1] * gC;
  const double bD = v.rgbD[2] * bC;
  // The power is taken of the absolute value because a negative base with a fractional exponent
  // gives NaN. The sign is put back in the next step.
  const double rAF = std::pow((v.fl * std::abs(rD)) / 100.0, 0.42);
  const double gAF = std::pow((v.fl * std::abs(gD)) / 100.0, 0.42);
  const double bAF = std::pow((v.fl * std::abs(bD)) / 100.0, 0.42);
  const double rA = (signum(rD) * 400.0 * rAF) / (rAF + 27.13);
  const double gA = (signum(gD) * 400.0 * gAF) / (gAF + 27.13);
  const double bA = (signum(bD) * 400.0 * bAF) / (bAF + 27.13);
  const double a = (11.0 * rA + -12.0 * gA + bA) / 11.0;
  const double b = (rA + gA - 2.0 * bA) / 9.0;
  const double u = (20.0 * rA + 20.0 * gA + 21.0 * bA) / 20.0;
  const double p2 = (40.0 * rA + 20.0 * gA + bA) / 20.0;
  // std::atan2 returns -180 to 180 degrees; the next line moves the negative half up by 360.
  const double atanDegrees = (std::atan2(b, a) * 180.0) / kPi;
  const double hue = atanDegrees < 0 ? atanDegrees + 360.0 : (atanDegrees >= 360 ? atanDegrees - 360.0 : atanDegrees);
  const double ac = p2 * v.nbb;
  // Lightness relative to white. It is needed here only to scale the chroma; the tone of a colour
  // comes from lstarFromArgb instead.
  const double j = 100.0 * std::pow(ac / v.aw, v.c * v.z);
  // Adding a full turn changes the cosine below by no more than rounding.
  const double huePrime = hue < 20.14 ? hue + 360 : hue;
  const double eHue = 0.25 * (std::cos((huePrime * kPi) / 180.0 + 2.0) + 3.8);
  const double p1 = (50000.0 / 13.0) * eHue * v.nc * v.ncb;
  const double t = (p1 * std::sqrt(a * a + b * b)) / (u + 0.305);
  // findResultByJ inverts this line and the one before it, so a change to the exponents or
  // constants has to be made in both places.
  const double alpha = std::pow(t, 0.9) * std::pow(1.64 - std::pow(0.29, v.n), 0.73);
  return {hue, alpha * std::sqrt(j / 100.0)};
}

// --- HCT solver ---

constexpr Mat3 kScaledDiscountFromLinrgb{{{0.001200833568784504, 0.002389694492170889, 0.0002795742885861124},
                                          {0.0005891086651375999, 0.0029785502573438758, 0.0003270666104008398},
                                          {0.00010146692491640572, 0.0005364214359186694, 0.0032979401770712076}}};
// Inverse of the matrix above. Both already contain the white discount and fl of
// makeViewingConditions, so they hold only for exactly those viewing conditions.
constexpr Mat3 kLinrgbFromScaledDiscount{{{1373.2198709594231, -1100.4251190754821, -7.278681089101213},
                                          {-271.815969077903, 559.6580465940733, -32.46047482791194},
                                          {1.9622899599665666, -57.173814538844006, 308.7233197812385}}};
// The middle row of kSrgbToXyz: the luminance of a linear RGB colour is its dot product with this.
constexpr Vec3 kYFromLinrgb{0.2126, 0.7152, 0.0722};
// Entry i is the linear channel value at which rounding switches from the 8-bit value i to i + 1.
// The first is 0.5 / 255 / 12.92 * 100, about 0.0152. 256 channel values have 255 such borders, so
// valid indexes are 0 to 254.
constexpr std::array<double, 255> kCriticalPlanes{
    0.015176349177441876, 0.045529047532325624, 0.07588174588720938, 0.10623444424209313, 0.13658714259697685,
    0.16693984095186062,  0.19729253930674434,  0.2276452376616281,  0.2579979360165119,  0.28835063437139563,
    0.3188300904430532,   0.350925934958123,    0.3848314933096426,  0.42057480301049466, 0.458183274052838,
    0.4976837250274023,   0.5391024159806381,   0.5824650784040898,  0.6277969426914107,  0.6751227633498623,
    0.7244668422128921,   0.775853049866786,    0.829304845476233,   0.8848452951698498,  0.942497089126609,
    1.0022825574869039,   1.0642236851973577,   1.1283421258858297,  1.1946592148522128,  1.2631959812511864,
    1.3339731595349034,   1.407011200216447,    1.4823302800086415,  1.5599503113873272,  1.6398909516233677,
    1.7221716113234105,   1.8068114625156377,   1.8938294463134073,  1.9832442801866852,  2.075074464868551,
    2.1693382909216234,   2.2660538449872063,   2.36523901573795,    2.4669114995532007,  2.5710888059345764,
    2.6777882626779785,   2.7870270208169257,   2.898822059350997,   3.0131901897720907,  3.1301480604002863,
    3.2497121605402226,   3.3718988244681087,   3.4967242352587946,  3.624204428461639,   3.754355295633311,
    3.887192587735158,    4.022731918402185,    4.160988767090289,   4.301978482107941,   4.445716283538092,
    4.592217266055746,    4.741496401646282,    4.893568542229298,   5.048448422192488,   5.20615066083972,
    5.3666897647573375,   5.5300801301023865,   5.696336044816294,   5.865471690767354,   6.037501145825082,
    6.212438385869475,    6.390297286737924,    6.571091626112461,   6.7548350853498045,  6.941541251256611,
    7.131223617812143,    7.323895587840543,    7.5195704746346665,  7.7182615035334345,  7.919981813454504,
    8.124744458384042,    8.332562408825165,    8.543448553206703,   8.757415699253682,   8.974476575321063,
    9.194643831691977,    9.417930041841839,    9.644347703669503,   9.873909240696694,   10.106627003236781,
    10.342513269534024,   10.58158024687427,    10.8238400726681,    11.069304815507364,  11.317986476196008,
    11.569896988756009,   11.825048221409341,   12.083451977536606,  12.345119996613247,  12.610063955123938,
    12.878295467455942,   13.149826086772048,   13.42466730586372,   13.702830557985108,  13.984327217668513,
    14.269168601521828,   14.55736596900856,    14.848930523210871,  15.143873411576273,  15.44220572664832,
    15.743938506781891,   16.04908273684337,    16.35764934889634,   16.66964922287304,   16.985093187232053,
    17.30399201960269,    17.62635644741625,    17.95219714852476,   18.281524751807332,  18.614349837764564,
    18.95068293910138,    19.290534541298456,   19.633915083172692,  19.98083495742689,   20.331304511189067,
    20.685334046541502,   21.042933821039977,   21.404114048223256,  21.76888489811322,   22.137256497705877,
    22.50923893145328,    22.884842241736916,   23.264076429332462,  23.6469514538663,    24.033477234264016,
    24.42366364919083,    24.817520537484558,   25.21505769858089,   25.61628489293138,   26.021211842414342,
    26.429848230738664,   26.842203703840827,   27.258287870275353,  27.678110301598522,  28.10168053274597,
    28.529008062403893,   28.96010235337422,    29.39497283293396,   29.83362889318845,   30.276079891419332,
    30.722335150426627,   31.172403958865512,   31.62629557157785,   32.08401920991837,   32.54558406207592,
    33.010999283389665,   33.4802739966603,     33.953417292456834,  34.430438229418264,  34.911345834551085,
    35.39614910352207,    35.88485700094671,    36.37747846067349,   36.87402238606382,   37.37449765026789,
    37.87891309649659,    38.38727753828926,    38.89959975977785,   39.41588851594697,   39.93615253289054,
    40.460400508064545,   40.98864111053629,    41.520882981230194,  42.05713473317016,   42.597404951718396,
    43.141702194811224,   43.6900349931913,     44.24241185063697,   44.798841244188324,  45.35933162437017,
    45.92389141541209,    46.49252901546552,    47.065252796817916,  47.64207110610409,   48.22299226451468,
    48.808024568002054,   49.3971762874833,     49.9904556690408,    50.587870934119984,  51.189430279724725,
    51.79514187861014,    52.40501387947288,    53.0190544071392,    53.637271562750364,  54.259673423945976,
    54.88626804504493,    55.517063457223934,   56.15206766869424,   56.79128866487574,   57.43473440856916,
    58.08241284012621,    58.734331877617365,   59.39049941699807,   60.05092333227251,   60.715611475655585,
    61.38457167773311,    62.057811747619894,   62.7353394731159,    63.417162620860914,  64.10328893648692,
    64.79372614476921,    65.48848194977529,    66.18756403501224,   66.89098006357258,   67.59873767827808,
    68.31084450182222,    69.02730813691093,    69.74813616640164,   70.47333615344107,   71.20291564160104,
    71.93688215501312,    72.67524319850172,    73.41800625771542,   74.16517879925733,   74.9167682708136,
    75.67278210128072,    76.43322770089146,    77.1981124613393,    77.96744375590167,   78.74122893956174,
    79.51947534912904,    80.30219030335869,    81.08938110306934,   81.88105503125999,   82.67721935322541,
    83.4778813166706,     84.28304815182372,    85.09272707154808,   85.90692527145302,   86.72564993000343,
    87.54890820862819,    88.3767072518277,     89.2090541872801,    90.04595612594655,   90.88742016217518,
    91.73345337380438,    92.58406282226491,    93.43925555268066,   94.29903859396902,   95.16341895893969,
    96.03240364439274,    96.9059996312159,     97.78421388448044,   98.6670533535366,    99.55452497210776};

// The added four full turns make the argument positive before std::fmod. Differences between two
// hues stay well above -8 pi, so the result lies in [0, 2 pi).
double sanitizeRadians(double angle) { return std::fmod(angle + kPi * 8, kPi * 2); }
// The curve of delinearized without rounding or clamping. bisectToLimit needs the fraction to tell
// between which two critical planes a value lies.
double trueDelinearized(double rgbComponent) {
  const double normalized = rgbComponent / 100.0;
  const double d = normalized <= 0.0031308 ? normalized * 12.92 : 1.055 * std::pow(normalized, 1.0 / 2.4) - 0.055;
  return d * 255.0;
}
// The compression step of camFromArgb without the division and the fl factor, because
// kScaledDiscountFromLinrgb has already applied them.
double chromaticAdaptation(double component) {
  const double af = std::pow(std::abs(component), 0.42);
  return signum(component) * 400.0 * af / (af + 27.13);
}
// Hue in radians from -pi to pi, straight from linear RGB. The formulas for a and b must stay
// equal to those in camFromArgb, or the solver would aim at a different hue from the one that was
// measured.
double hueOf(const Vec3& linrgb) {
  const Vec3 scaledDiscount = matrixMultiply(linrgb, kScaledDiscountFromLinrgb);
  const double rA = chromaticAdaptation(scaledDiscount[0]);
  const double gA = chromaticAdaptation(scaledDiscount[1]);
  const double bA = chromaticAdaptation(scaledDiscount[2]);
  const double a = (11.0 * rA + -12.0 * gA + bA) / 11.0;
  const double b = (rA + gA - 2.0 * bA) / 9.0;
  return std::atan2(b, a);
}
// True if, turning upwards from a, b is met before c. It works across the wrap: for a = 6, b =
// 0.5, c = 1 the distances are about 0.78 and 1.28, so the answer is true. If b equals c it is
// false.
bool areInCyclicOrder(double a, double b, double c) { return sanitizeRadians(b - a) < sanitizeRadians(c - a); }
Vec3 lerpPoint(const Vec3& source, double t, const Vec3& target) {
  return {source[0] + (target[0] - source[0]) * t, source[1] + (target[1] - source[1]) * t,
          source[2] + (target[2] - source[2]) * t};
}
// The point on the line through source and target whose given channel equals coordinate. The two
// must differ in that channel, otherwise this divides by zero.
Vec3 setCoordinate(const Vec3& source, double coordinate, const Vec3& target, int axis) {
  const double t = (coordinate - source[axis]) / (target[axis] - source[axis]);
  return lerpPoint(source, t, target);
}
bool isBounded(double x) { return 0.0 <= x && x <= 100.0; }

// Colours of luminance y form a plane that cuts the RGB cube along its edges. This gives the cut
// with edge n of 12: n picks which channel is free (0 to 3 red, 4 to 7 green, 8 to 11 blue) and
// sets the others to 0 or 100. For y = 50 and n = 4, red and blue are 0 and green is 50 / 0.7152,
// about 69.9. An edge the plane misses yields -1 in all channels.
Vec3 nthVertex(double y, int n) {
  const double kR = kYFromLinrgb[0], kG = kYFromLinrgb[1], kB = kYFromLinrgb[2];
  const double coordA = n % 4 <= 1 ? 0.0 : 100.0;
  const double coordB = n % 2 == 0 ? 0.0 : 100.0;
  const Vec3 keiner{-1.0, -1.0, -1.0};
  if (n < 4) {
    const double g = coordA, b = coordB;
    const double r = (y - g * kG - b * kB) / kR;
    return isBounded(r) ? Vec3{r, g, b} : keiner;
  }
  if (n < 8) {
    const double b = coordA, r = coordB;
    const double g = (y - r * kR - b * kB) / kG;
    return isBounded(g) ? Vec3{r, g, b} : keiner;
  }
  const double r = coordA, g = coordB;
  const double b = (y - r * kR - g * kG) / kB;
  return isBounded(b) ? Vec3{r, g, b} : keiner;
}

// Finds two corners of the polygon that the plane of luminance y cuts out of the cube, such that
// targetHue lies on the arc between them. It walks the twelve edges in index order and narrows the
// arc with each corner that falls inside it.
std::array<Vec3, 2> bisectToSegment(double y, double targetHue) {
  Vec3 left{-1.0, -1.0, -1.0};
  Vec3 right = left;
  double leftHue = 0.0, rightHue = 0.0;
  bool initialized = false, uncut = true;
  for (int n = 0; n < 12; n++) {
    const Vec3 mid = nthVertex(y, n);
    // Valid corners have no negative channel, so a negative red is enough to recognise a missed
    // edge.
    if (mid[0] < 0) continue;
    const double midHue = hueOf(mid);
    if (!initialized) {
      left = right = mid;
      leftHue = rightHue = midHue;
      initialized = true;
      continue;
    }
    // After the first corner both ends have the same hue, and areInCyclicOrder would reject every
    // other corner. uncut lets the second one through and splits the full circle for the first
    // time.
    if (uncut || areInCyclicOrder(leftHue, midHue, rightHue)) {
      uncut = false;
      // Keeps the part of the arc that contains targetHue by replacing the opposite end.
      if (areInCyclicOrder(leftHue, targetHue, midHue)) {
        right = mid;
        rightHue = midHue;
      } else {
        left = mid;
        leftHue = midHue;
      }
    }
  }
  return {left, right};
}

// Finds the colour of the wanted hue and luminance on the surface of the RGB cube. It bisects the
// segment from bisectToSegment one channel at a time, cutting at the borders between 8-bit values,
// since finer steps could not change the result.
Vec3 bisectToLimit(double y, double targetHue) {
  auto [left, right] = bisectToSegment(y, targetHue);
  double leftHue = hueOf(left);
  for (int axis = 0; axis < 3; axis++) {
    // A channel that is constant along the segment has nothing to narrow, and setCoordinate would
    // divide by zero.
    if (left[axis] == right[axis]) continue;
    int lPlane, rPlane;
    if (left[axis] < right[axis]) {
      // Rounds outwards so that both ends lie within the planes. A channel from 0 to 100 gives
      // planes -1 and 255; neither is a table index, but a middle plane lies strictly between them
      // and so within 0 to 254.
      lPlane = static_cast<int>(std::floor(trueDelinearized(left[axis]) - 0.5));
      rPlane = static_cast<int>(std::ceil(trueDelinearized(right[axis]) - 0.5));
    } else {
      lPlane = static_cast<int>(std::ceil(trueDelinearized(left[axis]) - 0.5));
      rPlane = static_cast<int>(std::floor(trueDelinearized(right[axis]) - 0.5));
    }
    // The widest distance, 256 planes, is down to 1 after eight halvings.
    for (int i = 0; i < 8; i++) {
      if (std::abs(rPlane - lPlane) <= 1) break;
      const int mPlane = static_cast<int>(std::floor((lPlane + rPlane) / 2.0));
      const Vec3 mid = setCoordinate(left, kCriticalPlanes[static_cast<std::size_t>(mPlane)], right, axis);
      const double midHue = hueOf(mid);
      if (areInCyclicOrder(leftHue, targetHue, midHue)) {
        right = mid;
        rPlane = mPlane;
      } else {
        left = mid;
        leftHue = midHue;
        lPlane = mPlane;
      }
    }
  }
  // Both ends now lie between neighbouring borders in each channel, so their midpoint falls within
  // one 8-bit colour.
  return {(left[0] + right[0]) / 2, (left[1] + right[1]) / 2, (left[2] + right[2]) / 2};
}

// Solves the compression formula for the component. Responses of 400 or more cannot come from a
// real colour; above 400 the quotient turns negative and std::max cuts it to 0, which keeps
// std::pow from returning NaN.
double inverseChromaticAdaptation(double adapted) {
  const double adaptedAbs = std::abs(adapted);
  const double base = std::max(0.0, 27.13 * adaptedAbs / (400.0 - adaptedAbs));
  return signum(adapted) * std::pow(base, 1.0 / 0.42);
}

// 0 when no colour of that hue and chroma has the luminance y.
Argb findResultByJ(double hueRadians, double chroma, double y) {
  const auto& v = vc();
  // Starting guess for the lightness j from the luminance alone; the loop corrects it. For y =
  // 18.4 it starts at about 47.
  double j = std::sqrt(y) * 11.0;
  // Reciprocal of the chroma factor in camFromArgb, computed once because it depends only on the
  // viewing conditions.
  const double tInnerCoeff = 1 / std::pow(1.64 - std::pow(0.29, v.n), 0.73);
  const double eHue = 0.25 * (std::cos(hueRadians + 2.0) + 3.8);
  const double p1 = eHue * (50000.0 / 13.0) * v.nc * v.ncb;
  const double hSin = std::sin(hueRadians);
  const double hCos = std::cos(hueRadians);
  for (int iterationRound = 0; iterationRound < 5; iterationRound++) {
    const double jNormalized = j / 100.0;
    // The zero test avoids dividing by the root of a zero lightness.
    const double alpha = chroma == 0.0 || j == 0.0 ? 0.0 : chroma / std::sqrt(jNormalized);
    const double t = std::pow(alpha * tInnerCoeff, 1.0 / 0.9);
    const double ac = v.aw * std::pow(jNormalized, 1.0 / v.c / v.z);
    const double p2 = ac / v.nbb;
    // Length of the vector (a, b) that gives the wanted t at this hue. It comes from solving the
    // equation for t in camFromArgb, with u expressed through p2, a and b.
    const double gamma = 23.0 * (p2 + 0.305) * t / (23.0 * p1 + 11 * t * hCos + 108.0 * t * hSin);
    const double a = gamma * hCos;
    const double b = gamma * hSin;
    // Inverts the linear equations for p2, a and b, giving the three compressed responses back.
    const double rA = (460.0 * p2 + 451.0 * a + 288.0 * b) / 1403.0;
    const double gA = (460.0 * p2 - 891.0 * a - 261.0 * b) / 1403.0;
    const double bA = (460.0 * p2 - 220.0 * a - 6300.0 * b) / 1403.0;
    const Vec3 linrgb =
        matrixMultiply({inverseChromaticAdaptation(rA), inverseChromaticAdaptation(gA), inverseChromaticAdaptation(bA)},
                       kLinrgbFromScaledDiscount);
    // A negative channel means the colour lies outside the cube, and the caller falls back to
    // bisectToLimit.
    if (linrgb[0] < 0 || linrgb[1] < 0 || linrgb[2] < 0) return 0;
    const double fnj = kYFromLinrgb[0] * linrgb[0] + kYFromLinrgb[1] * linrgb[1] + kYFromLinrgb[2] * linrgb[2];
    if (fnj <= 0) return 0;
    // Ends when the luminance is within 0.002 of the target, or in the fifth round with whatever
    // has been reached. Tiny overshoots above 100 pass, as delinearized clamps them.
    if (iterationRound == 4 || std::abs(fnj - y) < 0.002) {
      if (linrgb[0] > 100.01 || linrgb[1] > 100.01 || linrgb[2] > 100.01) return 0;
      return argbFromLinrgb(linrgb);
    }
    // Newton step under the assumption that luminance grows with the square of j. If fnj is 1.21
    // times y, j shrinks to about 0.913 of its value, close to the exact 1 / 1.1.
    j = j - (fnj - y) * j / (2 * fnj);
  }
  return 0;
}

// Hue and tone take precedence over chroma. If no RGB colour has the wanted chroma, the result is
// the one on the surface of the cube with the same hue and luminance, so its chroma is what the
// cube allows there.
Argb solveToInt(double hueDegrees, double chroma, double lstar) {
  // Without chroma, or at pure black or white, hue has no meaning and a grey of the right tone is
  // the answer. This also keeps the luminances 0 and 100 away from the search.
  if (chroma < 0.0001 || lstar < 0.0001 || lstar > 99.9999) return argbFromLstar(lstar);
  hueDegrees = sanitizeDegrees(hueDegrees);
  const double hueRadians = hueDegrees / 180 * kPi;
  const double y = yFromLstar(lstar);
  const Argb exactAnswer = findResultByJ(hueRadians, chroma, y);
  if (exactAnswer != 0) return exactAnswer;
  return argbFromLinrgb(bisectToLimit(y, hueRadians));
}

// --- contrast ---

double ratioOfYs(double y1, double y2) {
  // The order of the arguments does not matter. White on black gives 105 / 5 = 21, the largest
  // ratio between tones in range.
  const double lighter = y1 > y2 ? y1 : y2;
  const double darker = lighter == y2 ? y1 : y2;
  return (lighter + 5.0) / (darker + 5.0);
}
double ratioOfTones(double toneA, double toneB) {
  return ratioOfYs(yFromLstar(clampDouble(0.0, 100.0, toneA)), yFromLstar(clampDouble(0.0, 100.0, toneB)));
}
// The lighter tone that reaches ratio against tone, or -1 if there is none. Tone 40 at 4.5 needs a
// luminance of about 68 and gives about 86.5; tone 50 at 4.5 would need more than 100 and gives
// -1.
double lighterTone(double tone, double ratio) {
  if (tone < 0.0 || tone > 100.0) return -1.0;
  const double darkY = yFromLstar(tone);
  const double lightY = ratio * (darkY + 5.0) - 5.0;
  const double realContrast = ratioOfYs(lightY, darkY);
  if (realContrast < ratio && std::abs(realContrast - ratio) > 0.04) return -1;
  // The 0.4 moves the tone slightly past the exact solution, towards more contrast; darkerTone
  // does the same downwards.
  const double value = lstarFromY(lightY) + 0.4;
  return value < 0 || value > 100 ? -1 : value;
}
// Counterpart of lighterTone. If the ratio is out of reach darkY is negative, its L* is negative
// too, and the range check at the end turns that into -1.
double darkerTone(double tone, double ratio) {
  if (tone < 0.0 || tone > 100.0) return -1.0;
  const double lightY = yFromLstar(tone);
  const double darkY = ((lightY + 5.0) / ratio) - 5.0;
  const double realContrast = ratioOfYs(lightY, darkY);
  if (realContrast < ratio && std::abs(realContrast - ratio) > 0.04) return -1;
  const double value = lstarFromY(darkY) - 0.4;
  return value < 0 || value > 100 ? -1 : value;
}
// Replaces the -1 with white, which may miss the ratio. foregroundTone therefore measures the
// contrast again.
double lighterUnsafe(double tone, double ratio) {
  const double safe = lighterTone(tone, ratio);
  return safe < 0.0 ? 100.0 : safe;
}
double darkerUnsafe(double tone, double ratio) {
  const double safe = darkerTone(tone, ratio);
  return safe < 0.0 ? 0.0 : safe;
}
// Rounds first, so 59.4 still prefers a light foreground and 59.5 no longer does.
bool tonePrefersLightForeground(double tone) { return jsRound(tone) < 60.0; }

// Chooses between the lighter and the darker candidate. The side the background prefers wins if it
// reaches the ratio or is at least as good as the other. For tone 50 at 4.5, white reaches only
// 4.48 and a tone of about 1.4 reaches 4.54, so the dark one is taken although light is preferred.
double foregroundTone(double bgTone, double ratio) {
  const double lighter = lighterUnsafe(bgTone, ratio);
  const double darker = darkerUnsafe(bgTone, ratio);
  const double lighterRatio = ratioOfTones(lighter, bgTone);
  const double darkerRatio = ratioOfTones(darker, bgTone);
  if (tonePrefersLightForeground(bgTone)) {
    // If both sides miss the ratio by nearly the same amount, the light one stays, so that tiny
    // differences do not flip the colour.
    const bool negligibleDifference =
        std::abs(lighterRatio - darkerRatio) < 0.1 && lighterRatio < ratio && darkerRatio < ratio;
    return lighterRatio >= ratio || lighterRatio >= darkerRatio || negligibleDifference ? lighter : darker;
  }
  return darkerRatio >= ratio || darkerRatio >= lighterRatio ? darker : lighter;
}

// --- tonal palettes and the dynamic colours of the scheme ---

struct TonalPalette {
  // Hue and chroma stay fixed and only the tone varies. The chroma is a request that solveToInt
  // may have to lower.
  double hue;
  double chroma;
  Argb tone(double t) const { return solveToInt(hue, chroma, t); }
};

// The values index DynamischesSchema::_paletten, so their order must match the list in its
// constructor.
enum class Palette { primary, secondary, tertiary, neutral, neutralVariant, error };

enum class Rolle {
  background,
  onBackground,
  surface,
  surfaceDim,
  surfaceBright,
  surfaceContainerLowest,
  surfaceContainerLow,
  surfaceContainer,
  surfaceContainerHigh,
  surfaceContainerHighest,
  onSurface,
  surfaceVariant,
  onSurfaceVariant,
  inverseSurface,
  inverseOnSurface,
  outline,
  outlineVariant,
  shadow,
  scrim,
  surfaceTint,
  primary,
  onPrimary,
  primaryContainer,
  onPrimaryContainer,
  inversePrimary,
  secondary,
  onSecondary,
  secondaryContainer,
  onSecondaryContainer,
  tertiary,
  onTertiary,
  tertiaryContainer,
  onTertiaryContainer,
  error,
  onError,
  errorContainer,
  onErrorContainer,
  // Stands for "no role": no background or no tone delta pair.
  keine
};

// The contrast level is 0 (standard): every contrast curve gives its normal value.
struct Farbe {
  Palette palette;
  double hell;    // tone in a light scheme
  double dunkel;  // tone in a dark scheme
  bool isBackground = false;
  Rolle hintergrund = Rolle::keine;  // "highestSurface" is resolved by the scheme
  // Takes precedence over hintergrund: the background is then surfaceDim in a light scheme and
  // surfaceBright in a dark one.
  bool aufHoechsterFlaeche = false;
  // The smallest contrast ratio wanted against the background. Where there is no background it is
  // not consulted.
  double kontrast = 0;
  Rolle paarNaeher = Rolle::keine;  // tone delta pair ("nearer", delta 10, not together)
  Rolle paarFerner = Rolle::keine;
};

Farbe farbe(Rolle r) {
  using P = Palette;
  using R = Rolle;
  // The entries are filled by position: palette, light tone, dark tone, isBackground, background,
  // highest surface, contrast, then the pair. Naming a background makes berechneTon ask for that
  // role's tone first, so the references must not form a circle.
  switch (r) {
    case R::background:
      return {P::neutral, 98, 6, true};
    case R::onBackground:
      return {P::neutral, 10, 90, false, R::background, false, 3};
    case R::surface:
      return {P::neutral, 98, 6, true};
    case R::surfaceDim:
      return {P::neutral, 87, 6, true};
    case R::surfaceBright:
      return {P::neutral, 98, 24, true};
    case R::surfaceContainerLowest:
      return {P::neutral, 100, 4, true};
    case R::surfaceContainerLow:
      return {P::neutral, 96, 10, true};
    case R::surfaceContainer:
      return {P::neutral, 94, 12, true};
    case R::surfaceContainerHigh:
      return {P::neutral, 92, 17, true};
    case R::surfaceContainerHighest:
      return {P::neutral, 90, 22, true};
    case R::onSurface:
      return {P::neutral, 10, 90, false, R::keine, true, 7};
    case R::surfaceVariant:
      return {P::neutralVariant, 90, 30, true};
    case R::onSurfaceVariant:
      return {P::neutralVariant, 30, 80, false, R::keine, true, 4.5};
    case R::inverseSurface:
      // Light and dark are swapped compared with the surfaces: dark in a light scheme and light in
      // a dark one.
      return {P::neutral, 20, 90};
    case R::inverseOnSurface:
      return {P::neutral, 95, 20, false, R::inverseSurface, false, 7};
    case R::outline:
      return {P::neutralVariant, 50, 60, false, R::keine, true, 3};
    case R::outlineVariant:
      return {P::neutralVariant, 80, 30, false, R::keine, true, 1};
    case R::shadow:
      return {P::neutral, 0, 0};
    case R::scrim:
      return {P::neutral, 0, 0};
    case R::surfaceTint:
      return {P::primary, 40, 80, true};
    case R::primary:
      // Both members of a pair name the same pair, so each request repeats the same calculation
      // and merely picks its half. In a light scheme the background is 87, where primary at 40 has
      // a contrast of about 4.6 and the container at 90 about 1.08, so the base tones stand.
      return {P::primary, 40, 80, true, R::keine, true, 4.5, R::primaryContainer, R::primary};
    case R::onPrimary:
      return {P::primary, 100, 20, false, R::primary, false, 7};
    case R::primaryContainer:
      return {P::primary, 90, 30, true, R::keine, true, 1, R::primaryContainer, R::primary};
    case R::onPrimaryContainer:
      return {P::primary, 30, 90, false, R::primaryContainer, false, 4.5};
    case R::inversePrimary:
      return {P::primary, 80, 40, false, R::inverseSurface, false, 4.5};
    case R::secondary:
      return {P::secondary, 40, 80, true, R::keine, true, 4.5, R::secondaryContainer, R::secondary};
    case R::onSecondary:
      return {P::secondary, 100, 20, false, R::secondary, false, 7};
    case R::secondaryContainer:
      return {P::secondary, 90, 30, true, R::keine, true, 1, R::secondaryContainer, R::secondary};
    case R::onSecondaryContainer:
      return {P::secondary, 30, 90, false, R::secondaryContainer, false, 4.5};
    case R::tertiary:
      return {P::tertiary, 40, 80, true, R::keine, true, 4.5, R::tertiaryContainer, R::tertiary};
    case R::onTertiary:
      return {P::tertiary, 100, 20, false, R::tertiary, false, 7};
    case R::tertiaryContainer:
      return {P::tertiary, 90, 30, true, R::keine, true, 1, R::tertiaryContainer, R::tertiary};
    case R::onTertiaryContainer:
      return {P::tertiary, 30, 90, false, R::tertiaryContainer, false, 4.5};
    case R::error:
      return {P::error, 40, 80, true, R::keine, true, 4.5, R::errorContainer, R::error};
    case R::onError:
      return {P::error, 100, 20, false, R::error, false, 7};
    case R::errorContainer:
      return {P::error, 90, 30, true, R::keine, true, 1, R::errorContainer, R::error};
    case R::onErrorContainer:
      return {P::error, 30, 90, false, R::errorContainer, false, 4.5};
    case R::keine:
      break;
  }
  return {P::neutral, 0, 0};
}

// Resolves roles to colours for one seed and one mode. tone and berechneTon call each other along
// the background references, for example onPrimary, then primary, then surfaceDim, which has no
// background and ends the chain.
class DynamischesSchema {
 public:
  // Takes only the hue from the seed. The chromas are fixed, so a pale seed and a vivid one of
  // equal hue give the same scheme. The third palette is turned by 60 degrees, for example from
  // 330 to 30, and the error palette does not depend on the seed.
  DynamischesSchema(Argb seed, bool dunkel) : _dunkel(dunkel) {
    const Cam cam = camFromArgb(seed);
    _paletten = {
        TonalPalette{cam.hue, 36.0}, TonalPalette{cam.hue, 16.0}, TonalPalette{sanitizeDegrees(cam.hue + 60.0), 24.0},
        TonalPalette{cam.hue, 6.0},  TonalPalette{cam.hue, 8.0},  TonalPalette{25.0, 84.0}};
  }

  Argb argb(Rolle r) const {
    const Farbe f = farbe(r);
    return _paletten[static_cast<std::size_t>(f.palette)].tone(tone(r));
  }

 private:
  // The tone before any contrast correction.
  double grundTon(Rolle r) const {
    const Farbe f = farbe(r);
    return _dunkel ? f.dunkel : f.hell;
  }

  Rolle hintergrund(const Farbe& f) const {
    if (f.aufHoechsterFlaeche) return _dunkel ? Rolle::surfaceBright : Rolle::surfaceDim;
    return f.hintergrund;
  }

  // Stores each computed tone, since many roles share the same background. The entry is added only
  // after berechneTon returns, because that call may add entries of its own.
  double tone(Rolle r) const {
    const auto gemerkt = _toene.find(r);
    if (gemerkt != _toene.end()) return gemerkt->second;
    const double ergebnis = berechneTon(r);
    _toene.emplace(r, ergebnis);
    return ergebnis;
  }

  double berechneTon(Rolle r) const {
    const Farbe f = farbe(r);
    const Rolle bg = hintergrund(f);
    // The two tones of a pair are settled together: first each one's contrast against the
    // background, then their distance, then the move out of the range from 50 to below 60.
    if (f.paarNaeher != Rolle::keine) {
      const double delta = 10;
      const double bgTone = tone(bg);
      const Rolle nearer = f.paarNaeher;
      const Rolle farther = f.paarFerner;
      // The farther tone lies above the nearer one in a dark scheme and below it in a light one.
      const double expansionDir = _dunkel ? 1 : -1;
      const double nContrast = farbe(nearer).kontrast;
      const double fContrast = farbe(farther).kontrast;
      const double nInitialTone = grundTon(nearer);
      double nTone = ratioOfTones(bgTone, nInitialTone) >= nContrast ? nInitialTone : foregroundTone(bgTone, nContrast);
      const double fInitialTone = grundTon(farther);
      double fTone = ratioOfTones(bgTone, fInitialTone) >= fContrast ? fInitialTone : foregroundTone(bgTone, fContrast);
      // Moves the farther tone first, and the nearer one only if the end of the scale is in the
      // way. In a dark scheme with nearer at 95, farther stops at 100 and nearer goes down to 90.
      if (!((fTone - nTone) * expansionDir >= delta)) {
        fTone = clampDouble(0, 100, nTone + delta * expansionDir);
        if (!((fTone - nTone) * expansionDir >= delta)) nTone = clampDouble(0, 100, fTone - delta * expansionDir);
      }
      // Moves the nearer tone to the edge of the range and takes the farther one along to keep the
      // distance: in a dark scheme 55 becomes 60 and the farther tone at least 70.
      if (50 <= nTone && nTone < 60) {
        if (expansionDir > 0) {
          nTone = 60;
          fTone = std::max(fTone, nTone + delta * expansionDir);
        } else {
          nTone = 49;
          fTone = std::min(fTone, nTone + delta * expansionDir);
        }
      } else if (50 <= fTone && fTone < 60) {
        // Here the nearer tone is already outside the range, so only the farther one moves.
        fTone = expansionDir > 0 ? 60 : 49;
      }
      return r == nearer ? nTone : fTone;
    }
    double answer = grundTon(r);
    // Roles without a background, such as the surfaces, keep their base tone. The recursion ends
    // here.
    if (bg == Rolle::keine) return answer;
    const double bgTone = tone(bg);
    const double desiredRatio = f.kontrast;
    // The base tone is replaced only if it misses the ratio. The light onPrimary, 100 on 40,
    // reaches about 6.5 instead of 7, but as no tone does better, foregroundTone returns 100
    // again.
    if (ratioOfTones(bgTone, answer) < desiredRatio) answer = foregroundTone(bgTone, desiredRatio);
    if (f.isBackground && 50 <= answer && answer < 60) answer = ratioOfTones(49, bgTone) >= desiredRatio ? 49 : 60;
    return answer;
  }

  bool _dunkel;
  std::array<TonalPalette, 6> _paletten{};
  // Tones already resolved. They stay valid because mode and palettes are fixed after
  // construction. The map is mutable because the const method argb fills it, so one object must
  // not be used from several threads at once.
  mutable std::map<Rolle, double> _toene;
};

}  // namespace

// Hue and chroma come from CAM16 but the tone is L*. This is the same mix that solveToInt takes,
// so the result can be passed to argbAus, up to rounding.
Hct hctAus(Argb farbe) {
  const Cam cam = camFromArgb(farbe);
  return {cam.hue, cam.chroma, lstarFromArgb(farbe)};
}

// The chroma of the returned colour can be lower than requested, as solveToInt gives it up before
// hue or tone.
Argb argbAus(double hue, double chroma, double tone) { return solveToInt(hue, chroma, tone); }

Schema tonalSpot(Argb seed, bool dunkel) {
  // One object serves all roles below, so a background tone is worked out once. The seed's alpha
  // has no effect on the scheme.
  const DynamischesSchema s(seed | 0xFF000000u, dunkel);
  Schema o;
  o.dunkel = dunkel;
  using R = Rolle;
  o.primary = s.argb(R::primary);
  o.onPrimary = s.argb(R::onPrimary);
  o.primaryContainer = s.argb(R::primaryContainer);
  o.onPrimaryContainer = s.argb(R::onPrimaryContainer);
  o.inversePrimary = s.argb(R::inversePrimary);
  o.secondary = s.argb(R::secondary);
  o.onSecondary = s.argb(R::onSecondary);
  o.secondaryContainer = s.argb(R::secondaryContainer);
  o.onSecondaryContainer = s.argb(R::onSecondaryContainer);
  o.tertiary = s.argb(R::tertiary);
  o.onTertiary = s.argb(R::onTertiary);
  o.tertiaryContainer = s.argb(R::tertiaryContainer);
  o.onTertiaryContainer = s.argb(R::onTertiaryContainer);
  o.error = s.argb(R::error);
  o.onError = s.argb(R::onError);
  o.errorContainer = s.argb(R::errorContainer);
  o.onErrorContainer = s.argb(R::onErrorContainer);
  o.background = s.argb(R::background);
  o.onBackground = s.argb(R::onBackground);
  o.surface = s.argb(R::surface);
  o.onSurface = s.argb(R::onSurface);
  o.surfaceVariant = s.argb(R::surfaceVariant);
  o.onSurfaceVariant = s.argb(R::onSurfaceVariant);
  o.surfaceDim = s.argb(R::surfaceDim);
  o.surfaceBright = s.argb(R::surfaceBright);
  o.surfaceContainerLowest = s.argb(R::surfaceContainerLowest);
  o.surfaceContainerLow = s.argb(R::surfaceContainerLow);
  o.surfaceContainer = s.argb(R::surfaceContainer);
  o.surfaceContainerHigh = s.argb(R::surfaceContainerHigh);
  o.surfaceContainerHighest = s.argb(R::surfaceContainerHighest);
  o.inverseSurface = s.argb(R::inverseSurface);
  o.inverseOnSurface = s.argb(R::inverseOnSurface);
  o.outline = s.argb(R::outline);
  o.outlineVariant = s.argb(R::outlineVariant);
  // Tone 0 in both modes, so shadow and scrim are opaque black; any transparency has to be added
  // by whoever paints with them.
  o.shadow = s.argb(R::shadow);
  o.scrim = s.argb(R::scrim);
  o.surfaceTint = s.argb(R::surfaceTint);
  return o;
}

}  // namespace kelto::material
