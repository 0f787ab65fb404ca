# LW_SANITIZE builds every target of the tree with AddressSanitizer and UndefinedBehaviorSanitizer
# (scripts/sanitize uses it for ./build-sanitize). Undefined behaviour stops the program at the
# first report instead of printing and going on, so a test cannot pass over it. The default
# configuration's -O1 -g1 suits it: fast enough for the whole suite, with line tables for reports.
option(LW_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(LW_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # The instrumentation hides from g++ 12 that std::variant, std::function and std::string members
  # were set, so it reports dozens of them as maybe uninitialized; the normal build keeps the check.
  add_compile_options(-Wno-maybe-uninitialized)
endif()
