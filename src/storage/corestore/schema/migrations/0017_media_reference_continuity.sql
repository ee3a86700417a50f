CREATE TABLE continuity_patches(
id TEXT PRIMARY KEY);
