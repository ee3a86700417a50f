CREATE TABLE storm_inputs(
id TEXT PRIMARY KEY);
CREATE TABLE storm_breakers(
id TEXT PRIMARY KEY);
CREATE TABLE storm_effects(
id TEXT PRIMARY KEY);
