#pragma once

// Everything an application needs to take part in frame sharing through KestrowService:
//
//   BridgeConfiguration / BridgeConfigurationFile   which service to reach, and what it must be
//   BridgeClient                                    lists sources, receives them as textures
//   BridgeOutput, BridgeOutput::Frame               publishes the application's own frames
//   BridgeProtocol, BridgeSourceList                the size rule, version and the source list's JSON
//   BridgeUpdateRequest                             when the service asks the host app for an update
//   gpu::Device, gpu::Texture, gpu::CommandBuffer   the GPU interfaces frames travel through;
//   gpu::CpuDevice                                  the device that is always there
//   dispatch::mainQueue, runMain, drainMain         the queue onSources runs on
//
// Applications that render with Vulkan include "platform/gpu/VulkanDevice.hpp" as well, which
// wraps the application's own Vulkan device.

#include "kit/BridgeClient.hpp"
#include "kit/BridgeConfiguration.hpp"
#include "kit/BridgeConfigurationFile.hpp"
#include "kit/BridgeOutput.hpp"
#include "kit/BridgeProtocol.hpp"
#include "kit/BridgeServiceStatus.hpp"
#include "kit/BridgeSource.hpp"
#include "kit/BridgeSourceList.hpp"
#include "kit/BridgeUpdateRequest.hpp"
#include "platform/dispatch/MainQueue.hpp"
#include "platform/gpu/CommandBuffer.hpp"
#include "platform/gpu/CpuDevice.hpp"
#include "platform/gpu/Device.hpp"
#include "platform/gpu/Texture.hpp"
