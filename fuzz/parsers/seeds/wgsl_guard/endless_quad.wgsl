struct Uniforms { screen_size: vec2<f32>, gamma_correct: f32, time: f32 };
@group(0) @binding(0) var<uniform> u: Uniforms;
struct Out { @builtin(position) pos: vec4<f32>, @location(0) uv: vec2<f32> };
@vertex fn vs_main(@location(0) v: vec2<f32>, @location(1) p: vec2<f32>, @location(2) s: vec2<f32>) -> Out {
  var o: Out; o.pos = vec4<f32>(p + v * s, 0.0, 1.0); o.uv = v; return o;
}
fn spin(x: f32) -> f32 { var y = x; loop { y = fract(y * 1.5); } }
@fragment fn fs_main(i: Out) -> @location(0) vec4<f32> {
  var x = i.uv.x; // note loop‎{ x = spin(x); }
  for (var n = 0u; n < 8u; n++) { while x < 1.0 { x += 0.25; } }
  return vec4<f32>(x);
}
