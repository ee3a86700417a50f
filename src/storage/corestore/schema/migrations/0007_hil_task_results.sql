CREATE TABLE clarification_requests(
request_id TEXT PRIMARY KEY,
schema_version INTEGER NOT NULL CHECK(schema_version=1),
session_id TEXT REFERENCES chat_sessions(session_id) ON DELETE SET NULL,
requester_id TEXT NOT NULL CHECK(length(requester_id)>0),
surface_id TEXT NOT NULL CHECK(length(surface_id)>0),
prompt_message_id TEXT NOT NULL CHECK(length(prompt_message_id)>0),
lifecycle_state TEXT NOT NULL CHECK(lifecycle_state IN ('open','resolved','expired')),
state_revision INTEGER NOT NULL CHECK(state_revision>0),
request_json TEXT NOT NULL CHECK(json_valid(request_json) AND length(request_json)<=1048576),
request_digest TEXT NOT NULL CHECK(length(request_digest)=64),
requested_at TEXT NOT NULL,
expires_at TEXT NOT NULL,
updated_at TEXT NOT NULL,
resolved_at TEXT,
expired_at TEXT,
response_id TEXT,
CHECK((lifecycle_state='open' AND resolved_at IS NULL AND expired_at IS NULL AND response_id IS NULL) OR (lifecycle_state='resolved' AND resolved_at IS NOT NULL AND response_id IS NOT NULL AND expired_at IS NULL) OR (lifecycle_state='expired' AND expired_at IS NOT NULL AND resolved_at IS NULL AND response_id IS NULL)));
CREATE INDEX clarification_requests_current_requester_surface ON clarification_requests(requester_id,surface_id,lifecycle_state,requested_at DESC,request_id);
CREATE INDEX clarification_requests_session_state_created ON clarification_requests(session_id,lifecycle_state,requested_at DESC,request_id);
CREATE INDEX clarification_requests_expiry ON clarification_requests(expires_at,request_id) WHERE lifecycle_state='open';
CREATE TABLE clarification_request_questions(
request_id TEXT NOT NULL REFERENCES clarification_requests(request_id) ON DELETE CASCADE,
question_id TEXT NOT NULL,
question_ordinal INTEGER NOT NULL CHECK(question_ordinal>=0),
required INTEGER NOT NULL CHECK(required IN (0,1)),
question_json TEXT NOT NULL CHECK(json_valid(question_json) AND length(question_json)<=65536),
question_digest TEXT NOT NULL CHECK(length(question_digest)=64),
PRIMARY KEY(request_id,question_id));
CREATE UNIQUE INDEX clarification_request_questions_ordinal ON clarification_request_questions(request_id,question_ordinal);
CREATE TABLE clarification_responses(
response_id TEXT PRIMARY KEY,
schema_version INTEGER NOT NULL CHECK(schema_version=1),
request_id TEXT NOT NULL REFERENCES clarification_requests(request_id) ON DELETE CASCADE,
request_state_revision INTEGER NOT NULL CHECK(request_state_revision>0),
idempotency_key TEXT NOT NULL CHECK(length(idempotency_key) BETWEEN 1 AND 512),
requester_id TEXT NOT NULL CHECK(length(requester_id)>0),
surface_id TEXT NOT NULL CHECK(length(surface_id)>0),
reply_to_message_id TEXT,
response_json TEXT NOT NULL CHECK(json_valid(response_json) AND length(response_json)<=1048576),
response_digest TEXT NOT NULL CHECK(length(response_digest)=64),
created_at TEXT NOT NULL);
CREATE INDEX clarification_responses_request_created ON clarification_responses(request_id,created_at,response_id);
CREATE UNIQUE INDEX clarification_responses_idempotency ON clarification_responses(request_id,idempotency_key);
CREATE TABLE task_results(
result_id TEXT PRIMARY KEY,
schema_version INTEGER NOT NULL CHECK(schema_version=1),
commit_id TEXT NOT NULL UNIQUE,
commit_digest TEXT NOT NULL CHECK(length(commit_digest)=64),
idempotency_key TEXT NOT NULL CHECK(length(idempotency_key) BETWEEN 1 AND 512),
task_id TEXT NOT NULL,
thread_id TEXT NOT NULL CHECK(length(thread_id)>0),
turn_id TEXT NOT NULL CHECK(length(turn_id)>0),
terminal_state TEXT NOT NULL CHECK(terminal_state IN ('succeeded','failed','blocked','cancelled')),
account_id TEXT NOT NULL CHECK(length(account_id)>0),
chat_id TEXT NOT NULL CHECK(length(chat_id)>0),
destination_id TEXT NOT NULL CHECK(length(destination_id)=64),
raw_answer_digest TEXT NOT NULL CHECK(length(raw_answer_digest)=64),
finalized_json TEXT NOT NULL CHECK(json_valid(finalized_json) AND length(finalized_json)<=16777216),
delivery_json TEXT NOT NULL CHECK(json_valid(delivery_json) AND length(delivery_json)<=1048576),
delivery_projection_json TEXT NOT NULL CHECK(json_valid(delivery_projection_json) AND length(delivery_projection_json)<=1048576),
created_at TEXT NOT NULL,
completed_at TEXT NOT NULL,
persisted_at TEXT NOT NULL,
UNIQUE(task_id,idempotency_key));
CREATE INDEX task_results_task ON task_results(task_id,completed_at DESC,result_id);
CREATE INDEX task_results_thread_completed ON task_results(thread_id,completed_at DESC,result_id);
CREATE TABLE task_result_artifacts(
result_id TEXT NOT NULL REFERENCES task_results(result_id) ON DELETE CASCADE,
artifact_ordinal INTEGER NOT NULL CHECK(artifact_ordinal>=0),
artifact_id TEXT NOT NULL,
digest TEXT NOT NULL CHECK(length(digest)=64),
artifact_json TEXT NOT NULL CHECK(json_valid(artifact_json) AND length(artifact_json)<=65536),
PRIMARY KEY(result_id,artifact_ordinal),
UNIQUE(result_id,artifact_id));
CREATE TABLE task_result_evidence(
result_id TEXT NOT NULL REFERENCES task_results(result_id) ON DELETE CASCADE,
evidence_ordinal INTEGER NOT NULL CHECK(evidence_ordinal>=0),
evidence_json TEXT NOT NULL CHECK(json_valid(evidence_json) AND length(evidence_json)<=65536),
evidence_digest TEXT NOT NULL CHECK(length(evidence_digest)=64),
PRIMARY KEY(result_id,evidence_ordinal));
CREATE TABLE notification_members(
notification_id TEXT NOT NULL REFERENCES notifications(notification_id) ON DELETE CASCADE,
member_ordinal INTEGER NOT NULL CHECK(member_ordinal>=0),
resource_kind TEXT NOT NULL CHECK(resource_kind IN ('task','task_result','task_digest','review','clarification')),
resource_id TEXT NOT NULL,
resource_digest TEXT CHECK(resource_digest IS NULL OR length(resource_digest)=64),
member_json TEXT NOT NULL CHECK(json_valid(member_json)),
PRIMARY KEY(notification_id,member_ordinal));
CREATE TABLE task_completion_digests(
digest_id TEXT PRIMARY KEY,
schema_version INTEGER NOT NULL CHECK(schema_version=1),
destination_id TEXT NOT NULL CHECK(length(destination_id)=64),
account_id TEXT NOT NULL CHECK(length(account_id)>0),
chat_id TEXT NOT NULL CHECK(length(chat_id)>0),
lifecycle_state TEXT NOT NULL CHECK(lifecycle_state IN ('open','closed','delivered')),
state_revision INTEGER NOT NULL CHECK(state_revision>0),
digest_json TEXT NOT NULL CHECK(json_valid(digest_json) AND length(digest_json)<=4194304),
opened_at TEXT NOT NULL,
closes_at TEXT NOT NULL,
updated_at TEXT NOT NULL,
closed_at TEXT,
delivered_at TEXT,
CHECK((lifecycle_state='open' AND closed_at IS NULL AND delivered_at IS NULL) OR (lifecycle_state='closed' AND closed_at IS NOT NULL AND delivered_at IS NULL) OR (lifecycle_state='delivered' AND closed_at IS NOT NULL AND delivered_at IS NOT NULL)));
CREATE UNIQUE INDEX task_completion_digests_open_destination ON task_completion_digests(destination_id) WHERE lifecycle_state='open';
CREATE INDEX task_completion_digests_close_due ON task_completion_digests(closes_at,digest_id) WHERE lifecycle_state='open';
CREATE TABLE task_completion_digest_members(
digest_id TEXT NOT NULL REFERENCES task_completion_digests(digest_id) ON DELETE CASCADE,
result_id TEXT NOT NULL REFERENCES task_results(result_id) ON DELETE CASCADE,
member_ordinal INTEGER NOT NULL CHECK(member_ordinal>=0),
task_id TEXT NOT NULL,
member_json TEXT NOT NULL CHECK(json_valid(member_json) AND length(member_json)<=65536),
member_digest TEXT NOT NULL CHECK(length(member_digest)=64),
added_at TEXT NOT NULL,
PRIMARY KEY(digest_id,result_id));
CREATE UNIQUE INDEX task_completion_digest_members_ordinal ON task_completion_digest_members(digest_id,member_ordinal);
CREATE INDEX task_completion_digest_members_result ON task_completion_digest_members(result_id);
CREATE TABLE conversation_delivery_preferences(
preference_id TEXT PRIMARY KEY,
schema_version INTEGER NOT NULL CHECK(schema_version=1),
account_id TEXT NOT NULL CHECK(length(account_id)>0),
chat_id TEXT NOT NULL CHECK(length(chat_id)>0),
state_revision INTEGER NOT NULL CHECK(state_revision>0),
success_mode TEXT NOT NULL CHECK(success_mode IN ('brief','digest','silent','full')),
source TEXT NOT NULL CHECK(length(source)>0),
preference_json TEXT NOT NULL CHECK(json_valid(preference_json) AND length(preference_json)<=65536),
created_at TEXT NOT NULL,
updated_at TEXT NOT NULL);
CREATE UNIQUE INDEX conversation_delivery_preferences_conversation ON conversation_delivery_preferences(account_id,chat_id);
