#include "control/runtimeownership/testdata/generation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "control/runtimeownership/testdata/home.h"

namespace quorvel::runtimeownership::testing {

releasebuild::GenerationSpec SampleGeneration(const std::string& id) {
  releasebuild::GenerationSpec spec;
  spec.id = id;
  spec.source_revision = std::string(40, 'a');
  spec.quorvel = "#!/bin/sh\necho quorvel\n";
  spec.control = std::string("control image bytes");
  spec.runner = std::string("#!/bin/sh\nexit 1\n");
  spec.descriptor_set = "descriptor set bytes";
  spec.runtime_files = {{"quorvel/bin/sh", "sh"}, {"lib/tool.py", "print(1)"}};
  spec.runtime_links = {{"bin/python", "../lib/tool.py"}};
  return spec;
}

std::string InstallGeneration(const std::string& home, const releasebuild::GenerationSpec& spec,
                              bool sealed) {
  const std::string releases = home + "/releases";
  struct stat st;
  if (stat(releases.c_str(), &st) != 0) MakeDir(releases);
  const std::string root = releases + "/" + spec.id;
  base::Status s = releasebuild::WriteGeneration(spec, root, sealed);
  EXPECT_TRUE(s.ok()) << s.message();
  return root;
}

void EditManifest(const std::string& generation, const std::function<void(std::string&)>& change) {
  const std::string path = generation + "/manifest.json";
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  std::string text = ReadText(path);
  change(text);
  WriteFile(path, text, st.st_mode & 07777);
}

}  // namespace quorvel::runtimeownership::testing
