/*
 * Makes a render pass, a pipeline layout and a graphics pipeline once for a device, then records a
 * three-vertex draw over a whole texture with them. create() builds in dependency order, since the
 * pipeline is made from the other two, and the first failure ends it with that Error. encode()
 * makes a framebuffer for its texture, gives the command buffer a share in what the recording
 * refers to, and only then records.
 */
#include "platform/gpu/VulkanPatternPass.hpp"

#include "platform/gpu/CreateVulkanHandle.hpp"
#include "platform/gpu/VulkanCommandBuffer.hpp"
#include "platform/gpu/VulkanDevice.hpp"
#include "platform/gpu/VulkanError.hpp"
#include "platform/gpu/VulkanTexture.hpp"

#include <cstdint>

// SPIR-V compiled from shaders/ at build time.
#include "PatternFrag.spv.h"
#include "PatternVert.spv.h"

namespace kestrow::gpu {

namespace {

std::expected<VulkanHandle<VkShaderModule>, Error> makeShader(const VulkanDevice& device, const uint32_t* code,
    size_t size)
{
    VkShaderModuleCreateInfo info { .sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, .codeSize = size, .pCode = code };
    const auto& vk = device.functions();
    return createVulkanHandle("vkCreateShaderModule", device.vkDevice(), vk.vkCreateShaderModule, info,
        vk.vkDestroyShaderModule);
}

std::expected<VulkanHandle<VkRenderPass>, Error> makeRenderPass(const VulkanDevice& device)
{
    // The texture lives in GENERAL; every pixel is drawn, so nothing needs loading.
    VkAttachmentDescription attachment {
        .format = VulkanTexture::format,
        .samples = VK_SAMPLE_COUNT_1_BIT,
        .loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE,
        .storeOp = VK_ATTACHMENT_STORE_OP_STORE,
        .stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE,
        .stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE,
        .initialLayout = VulkanTexture::layout,
        .finalLayout = VulkanTexture::layout,
    };
    // Index 0 picks the only entry of pAttachments, and being first in pColorAttachments makes it
    // the target of fragment output location 0. The layout is the same before, during and after
    // the pass, so no transition takes place.
    VkAttachmentReference colour { 0, VulkanTexture::layout };
    VkSubpassDescription subpass {
        .pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS,
        .colorAttachmentCount = 1,
        .pColorAttachments = &colour,
    };
    // Earlier work on the texture (this frame's or a previous buffer's) finishes before drawing.
    VkSubpassDependency before {
        .srcSubpass = VK_SUBPASS_EXTERNAL,
        .dstSubpass = 0,
        .srcStageMask = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
        .dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
        .srcAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT,
        .dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_COLOR_ATTACHMENT_READ_BIT,
    };
    VkRenderPassCreateInfo info {
        .sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO,
        .attachmentCount = 1,
        .pAttachments = &attachment,
        .subpassCount = 1,
        .pSubpasses = &subpass,
        .dependencyCount = 1,
        .pDependencies = &before,
    };
    const auto& vk = device.functions();
    return createVulkanHandle("vkCreateRenderPass", device.vkDevice(), vk.vkCreateRenderPass, info, vk.vkDestroyRenderPass);
}

std::expected<VulkanHandle<VkPipelineLayout>, Error> makeLayout(const VulkanDevice& device)
{
    // Four bytes at offset 0 for the fragment stage: stage, offset and size must match the
    // vkCmdPushConstants call in encode(). No descriptor set is declared, so the shaders have no
    // buffers or images to read.
    VkPushConstantRange frame { VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(uint32_t) };
    VkPipelineLayoutCreateInfo info {
        .sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO,
        .pushConstantRangeCount = 1,
        .pPushConstantRanges = &frame,
    };
    const auto& vk = device.functions();
    return createVulkanHandle("vkCreatePipelineLayout", device.vkDevice(), vk.vkCreatePipelineLayout, info,
        vk.vkDestroyPipelineLayout);
}

// Both shader modules are locals and go when this returns, on success too; Vulkan needs them only
// while the pipeline is being created. The pipeline works only with render passes compatible with
// the one given here.
std::expected<VulkanHandle<VkPipeline>, Error> makePipeline(const VulkanDevice& device, VkRenderPass renderPass,
    VkPipelineLayout layout)
{
    auto vertex = makeShader(device, patternVert, sizeof patternVert);
    if (!vertex)
        return std::unexpected(vertex.error());
    auto fragment = makeShader(device, patternFrag, sizeof patternFrag);
    if (!fragment)
        return std::unexpected(fragment.error());

    VkPipelineShaderStageCreateInfo stages[] = {
        { .sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, .stage = VK_SHADER_STAGE_VERTEX_BIT,
            .module = vertex->get(), .pName = "main" },
        { .sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, .stage = VK_SHADER_STAGE_FRAGMENT_BIT,
            .module = fragment->get(), .pName = "main" },
    };
    // No bindings or attributes: the draw reads no vertex buffer, so the vertex shader can tell
    // its three vertices apart only by their index.
    VkPipelineVertexInputStateCreateInfo vertexInput { .sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO };
    VkPipelineInputAssemblyStateCreateInfo assembly {
        .sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO,
        .topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST,
    };
    // Viewport and scissor are set per draw, so one pipeline serves every texture size.
    VkPipelineViewportStateCreateInfo viewport {
        .sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO,
        .viewportCount = 1,
        .scissorCount = 1,
    };
    VkPipelineRasterizationStateCreateInfo rasterization {
        .sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO,
        .polygonMode = VK_POLYGON_MODE_FILL,
        .cullMode = VK_CULL_MODE_NONE,
        .frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE,
        .lineWidth = 1.0f,
    };
    VkPipelineMultisampleStateCreateInfo multisample {
        .sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO,
        .rasterizationSamples = VK_SAMPLE_COUNT_1_BIT,
    };
    // blendEnable stays zero, so the shader's colour replaces the old pixel, whose value is
    // undefined after the DONT_CARE load. The write mask has to be spelled out, because zero would
    // write no channel.
    VkPipelineColorBlendAttachmentState blendAttachment {
        .colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT
            | VK_COLOR_COMPONENT_A_BIT,
    };
    VkPipelineColorBlendStateCreateInfo blend {
        .sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO,
        .attachmentCount = 1,
        .pAttachments = &blendAttachment,
    };
    // Neither value is stored in the pipeline, so encode() must set both before it draws.
    VkDynamicState dynamicStates[] = { VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR };
    VkPipelineDynamicStateCreateInfo dynamic {
        .sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO,
        .dynamicStateCount = 2,
        .pDynamicStates = dynamicStates,
    };
    VkGraphicsPipelineCreateInfo info {
        .sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO,
        .stageCount = 2,
        .pStages = stages,
        .pVertexInputState = &vertexInput,
        .pInputAssemblyState = &assembly,
        .pViewportState = &viewport,
        .pRasterizationState = &rasterization,
        .pMultisampleState = &multisample,
        .pColorBlendState = &blend,
        .pDynamicState = &dynamic,
        .layout = layout,
        .renderPass = renderPass,
        .subpass = 0,
    };
    VkPipeline pipeline = VK_NULL_HANDLE;
    const auto& vk = device.functions();
    if (auto result = vk.vkCreateGraphicsPipelines(device.vkDevice(), VK_NULL_HANDLE, 1, &info, nullptr, &pipeline);
        result != VK_SUCCESS)
        return vulkanFailure("vkCreateGraphicsPipelines", result);
    return VulkanHandle<VkPipeline>(device.vkDevice(), pipeline, vk.vkDestroyPipeline);
}

} // namespace

std::expected<std::shared_ptr<VulkanPatternPass>, Error> VulkanPatternPass::create(std::shared_ptr<VulkanDevice> device)
{
    // Filled step by step, so an early return destroys just what was made; reset() does nothing
    // for an empty handle. The handles go before the device parameter does, and they need its
    // VkDevice to destroy their objects.
    Objects objects;
    auto renderPass = makeRenderPass(*device);
    if (!renderPass)
        return std::unexpected(renderPass.error());
    objects.renderPass = std::move(*renderPass);
    auto layout = makeLayout(*device);
    if (!layout)
        return std::unexpected(layout.error());
    objects.layout = std::move(*layout);
    auto pipeline = makePipeline(*device, objects.renderPass.get(), objects.layout.get());
    if (!pipeline)
        return std::unexpected(pipeline.error());
    objects.pipeline = std::move(*pipeline);
    // make_shared needs a public constructor; the private key type steers callers to create(), so
    // that a shared_ptr owns the pass, as shared_from_this() in encode() requires.
    return std::make_shared<VulkanPatternPass>(ConstructionKey {}, std::move(device), std::move(objects));
}

VulkanPatternPass::VulkanPatternPass(ConstructionKey, std::shared_ptr<VulkanDevice> device, Objects objects)
    : m_device(std::move(device))
    , m_objects(std::move(objects))
{
}

// Everything that can fail comes before the first vkCmd call, so a false return leaves none of the
// draw's commands in the buffer.
bool VulkanPatternPass::encode(VulkanCommandBuffer& commandBuffer, const std::shared_ptr<VulkanTexture>& texture,
    uint64_t frame)
{
    // The device pointers are compared, so the command buffer must belong to the very VulkanDevice
    // object the pass was made with. A texture made for shaderRead alone lacks the colour
    // attachment bit and is refused.
    if (!texture || commandBuffer.vulkanDevice() != m_device || !(texture->imageUsage() & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT))
        return false;
    const auto& vk = m_device->functions();
    VkDevice vkDevice = m_device->vkDevice();
    VkImageView view = texture->imageView();
    // A framebuffer is tied to its image view and size, so each call makes one instead of the pass
    // keeping it.
    VkFramebufferCreateInfo framebufferInfo {
        .sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO,
        .renderPass = m_objects.renderPass.get(),
        .attachmentCount = 1,
        .pAttachments = &view,
        .width = texture->width(),
        .height = texture->height(),
        .layers = 1,
    };
    VkFramebuffer rawFramebuffer = VK_NULL_HANDLE;
    if (vk.vkCreateFramebuffer(vkDevice, &framebufferInfo, nullptr, &rawFramebuffer) != VK_SUCCESS)
        return false;
    // Owned from here on: if the buffer does not take a share below, the last reference goes on
    // return and the framebuffer is destroyed.
    auto framebuffer = std::make_shared<VulkanHandle<VkFramebuffer>>(vkDevice, rawFramebuffer, vk.vkDestroyFramebuffer);
    // Retained after the pass and the texture it was made from, so released before them.
    if (!commandBuffer.retain(shared_from_this()) || !commandBuffer.useTexture(texture)
        || !commandBuffer.retain(framebuffer))
        return false;

    VkCommandBuffer cb = commandBuffer.commandBuffer();
    // Render area, scissor and viewport all span the whole texture. They must agree, because a
    // pixel inside the area that the draw missed would be undefined after the DONT_CARE load.
    VkRect2D area { { 0, 0 }, { texture->width(), texture->height() } };
    VkRenderPassBeginInfo beginInfo {
        .sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO,
        .renderPass = m_objects.renderPass.get(),
        .framebuffer = framebuffer->get(),
        .renderArea = area,
    };
    vk.vkCmdBeginRenderPass(cb, &beginInfo, VK_SUBPASS_CONTENTS_INLINE);
    vk.vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, m_objects.pipeline.get());
    VkViewport viewport { 0, 0, float(texture->width()), float(texture->height()), 0, 1 };
    vk.vkCmdSetViewport(cb, 0, 1, &viewport);
    vk.vkCmdSetScissor(cb, 0, 1, &area);
    // The pattern depends on the frame number modulo 256 only, so its low 32 bits are enough.
    auto pushed = uint32_t(frame);
    // Frame 4294967301, which is 2^32 + 5, is pushed as 5; both give 5 modulo 256, as 2^32 is a
    // multiple of 256.
    vk.vkCmdPushConstants(cb, m_objects.layout.get(), VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof pushed, &pushed);
    vk.vkCmdDraw(cb, 3, 1, 0, 0);
    vk.vkCmdEndRenderPass(cb);
    return true;
}

} // namespace kestrow::gpu
