const A = 64u; const B = A * (A + 1u);
override w: u32 = 8;
alias Row = array<vec4f, 16>;
struct S { @size(64) a: f32, rows: array<Row, 2>, m: mat3x3f };
var<workgroup> tile: array<f32, w * w>;
@compute @workgroup_size(w, u32(4), 1) fn main() {
  const N = 12; var a: array<S, N / 4>;
  { const N = 99; }
  var b: array<i32, N>;
  /* nested /* comment */ */
}
