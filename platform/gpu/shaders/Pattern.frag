#version 450

// The test pattern of platform/surface/TestPattern.hpp (TestPattern::pixel), which the CPU
// computes the same way. Only the frame number modulo 256 matters, so 32 bits of it do.
layout(push_constant) uniform Pattern {
    uint frame;
} pattern;

layout(location = 0) out vec4 color;

void main()
{
    uvec2 p = uvec2(gl_FragCoord.xy);
    uint red = p.x & 255u;
    uint green = p.y & 255u;
    uint blue = (p.x / 256u + 7u * (p.y / 256u) + pattern.frame) & 255u;
    // Exact multiples of 1/255 round back to the same byte in a UNORM target.
    color = vec4(red, green, blue, 255u) / 255.0;
}
