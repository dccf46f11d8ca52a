# The origins of the model services the agent calls and of the generation services, fixed at
# build time: a release talks to the public services, a test build may point them at a local
# fake. No environment variable changes them, so nothing outside the build can redirect a user's
# keys.
set(QUORVANE_ANTHROPIC_API_BASE "https://api.anthropic.com" CACHE STRING "origin of the Anthropic Messages API")
set(QUORVANE_OPENAI_API_BASE "https://api.openai.com" CACHE STRING "origin of the OpenAI API")
set(QUORVANE_GEMINI_API_BASE "https://generativelanguage.googleapis.com" CACHE STRING "origin of the Gemini API")
set(QUORVANE_OPENROUTER_API_BASE "https://openrouter.ai" CACHE STRING "origin of the OpenRouter API")
set(QUORVANE_ELEVENLABS_API_BASE "https://api.elevenlabs.io" CACHE STRING "origin of the ElevenLabs API")
foreach(origin ANTHROPIC OPENAI GEMINI OPENROUTER ELEVENLABS)
  if(QUORVANE_${origin}_API_BASE MATCHES "[\"\\\\]" OR QUORVANE_${origin}_API_BASE MATCHES "/$")
    message(FATAL_ERROR "QUORVANE_${origin}_API_BASE must be an origin without quotes, backslashes or a final slash")
  endif()
endforeach()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/agent/provider_origins.inc
     CONTENT "\"@QUORVANE_ANTHROPIC_API_BASE@\", \"@QUORVANE_OPENAI_API_BASE@\", \"@QUORVANE_GEMINI_API_BASE@\", \"@QUORVANE_OPENROUTER_API_BASE@\", \"@QUORVANE_ELEVENLABS_API_BASE@\",\n" @ONLY)
target_include_directories(quorvane_agent PRIVATE ${CMAKE_BINARY_DIR}/generated)

# Where the agent's prompt sends users who report a problem.
set(QUORVANE_ISSUE_TRACKER_URL "https://quorvane.invalid/issues" CACHE STRING "address of the issue tracker the agent names")
if(QUORVANE_ISSUE_TRACKER_URL MATCHES "[\"\\\\\n]")
  message(FATAL_ERROR "QUORVANE_ISSUE_TRACKER_URL must not hold quotes, backslashes or line breaks")
endif()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/agent/issue_tracker_url.inc
     CONTENT "\"@QUORVANE_ISSUE_TRACKER_URL@\"\n" @ONLY)
