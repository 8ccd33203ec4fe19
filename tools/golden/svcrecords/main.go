// Command svcrecords writes the golden files of the sibling-service records
// (forge, task store, worktree and the reply envelope they share):
//
//   - records.golden: how Go decodes and re-encodes each record, one case a
//     line: kind, input, output and error text, tab-separated and
//     hex-encoded; the output is empty when decoding fails;
//   - wire.golden: the JSON Go writes for given records, one case a line:
//     a case name and the hex-encoded JSON.
//
// The tests build the same records (the requests through the clients, the
// replies through the fake services) and compare. Run from the repository
// root: GO111MODULE=off go run ./tools/golden/svcrecords
package main

import (
	"encoding/hex"
	"encoding/json"
	"fmt"
	"math"
	"os"
	"strings"
)

// Envelope is embedded in every service reply.
type Envelope struct {
	Error string `json:"error,omitempty"`
}

type Task struct {
	ID             int64  `json:"id"`
	Owner          string `json:"owner"`
	Repo           string `json:"repo"`
	IssueNumber    int    `json:"issue_number"`
	Title          string `json:"title"`
	Body           string `json:"body"`
	Labels         string `json:"labels"`
	Status         string `json:"status"`
	Workflow       string `json:"workflow"`
	Stage          string `json:"stage"`
	Branch         string `json:"branch"`
	Plan           string `json:"plan"`
	Notes          string `json:"notes"`
	PRNumber       int    `json:"pr_number"`
	TokensUsed     int    `json:"tokens_used"`
	Iterations     int    `json:"iterations"`
	Attempt        int    `json:"attempt"`
	ParkReason     string `json:"park_reason"`
	RetryCount     int    `json:"retry_count"`
	WatchCommentID int64  `json:"watch_comment_id"`
	Source         string `json:"source"`
	Identity       string `json:"identity"`
}

// Forge records: no key annotations, the keys are the field names.
type CommentRequest struct {
	Owner  string
	Repo   string
	Number int
	Body   string
}

type CloseIssueRequest struct {
	Owner   string
	Repo    string
	Number  int
	Comment string
}

type CreatePRRequest struct {
	Owner string
	Repo  string
	Title string
	Head  string
	Base  string
	Body  string
}

type SetStateLabelRequest struct {
	Owner       string
	Repo        string
	Number      int
	Label       string
	KnownLabels []string
}

type CommentResponse struct {
	ID int64 `json:"id"`
	Envelope
}

type CreatePRResponse struct {
	Number int `json:"number"`
	Envelope
}

// Store records.
type UpdateRequest struct {
	Task Task `json:"task"`
}

type TransitionRequest struct {
	TaskID int64  `json:"task_id"`
	From   string `json:"from"`
	To     string `json:"to"`
	Detail string `json:"detail"`
}

// Worktree records.
type PrepareRequest struct {
	Owner  string `json:"owner"`
	Repo   string `json:"repo"`
	Base   string `json:"base"`
	Issue  int    `json:"issue"`
	Title  string `json:"title"`
	Body   string `json:"body"`
	Labels string `json:"labels"`
}

type PrepareResponse struct {
	Dir    string `json:"dir"`
	Branch string `json:"branch"`
	Envelope
}

type PushRequest struct {
	Owner  string `json:"owner"`
	Repo   string `json:"repo"`
	Issue  int    `json:"issue"`
	Branch string `json:"branch"`
}

// Each package has its own Response; a type declared in a function keeps the
// bare name that Go's errors show.
func forgeResponse() any {
	type Response struct{ Envelope }
	return &Response{}
}

func storeResponse() any {
	type Response struct{ Envelope }
	return &Response{}
}

func worktreeResponse() any {
	type Response struct{ Envelope }
	return &Response{}
}

var kinds = map[string]func() any{
	"envelope":                func() any { return &Envelope{} },
	"comment_request":         func() any { return &CommentRequest{} },
	"close_issue_request":     func() any { return &CloseIssueRequest{} },
	"create_pr_request":       func() any { return &CreatePRRequest{} },
	"set_state_label_request": func() any { return &SetStateLabelRequest{} },
	"comment_response":        func() any { return &CommentResponse{} },
	"create_pr_response":      func() any { return &CreatePRResponse{} },
	"forge_response":          forgeResponse,
	"update_request":          func() any { return &UpdateRequest{} },
	"transition_request":      func() any { return &TransitionRequest{} },
	"store_response":          storeResponse,
	"prepare_request":         func() any { return &PrepareRequest{} },
	"prepare_response":        func() any { return &PrepareResponse{} },
	"push_request":            func() any { return &PushRequest{} },
	"worktree_response":       worktreeResponse,
}

type testCase struct {
	kind  string
	input string
}

const fullTask = `{"id": 42, "owner": "acme", "repo": "widgets", "issue_number": 12, "title": "Fix <the> bug & more",
  "body": "line1\nline2", "labels": "bug, feature", "status": "running", "workflow": "tdd", "stage": "build",
  "branch": "ostrel/issue-12", "plan": "1. do it", "notes": "- n1\n", "pr_number": 7, "tokens_used": 123456789012,
  "iterations": 9, "attempt": 2, "park_reason": "", "retry_count": 1, "watch_comment_id": 9007199254740993,
  "source": "github", "identity": "bot-a"}`

// Replies are what the worker reads from a peer: every fault a reply may
// carry. Requests are what the fake services read.
var natsrpcCases = []testCase{
	{"envelope", `{}`},
	{"envelope", `{"error": "worktree: clone failed"}`},
	{"envelope", `{"error": ""}`},
	{"envelope", `{"error": null}`},
	{"envelope", `{"error": 5}`},
	{"envelope", `{"ERROR": "folded"}`},
	{"envelope", `{"error": "a\u0000<b>&\u2028 bad ` + "\xff" + `"}`},
	{"envelope", `null`},
	{"envelope", `[]`},
	{"envelope", `"error"`},
	{"envelope", `not json`},
	{"envelope", ``},
	{"envelope", `{"error": "x"} {}`},
}

var forgeCases = []testCase{
	{"comment_request", `{"Owner": "acme", "Repo": "widgets", "Number": 12, "Body": "Fix <b> & more"}`},
	{"comment_request", `{"owner": "a", "REPO": "b", "number": 3, "body": "folded"}`},
	{"comment_request", `{"Number": "12", "Body": "kept"}`},
	{"comment_request", `{"Number": 1.5}`},
	{"comment_request", `{"Number": 9223372036854775808}`},
	{"comment_request", `{"Number": -9223372036854775808}`},
	{"comment_request", `{"Owner": null, "Body": "bad ` + "\xff" + ` \ud800 lone"}`},
	{"comment_request", `{}`},
	{"comment_request", `null`},
	{"comment_request", `[]`},
	{"comment_request", `{"owner": "x"`},
	{"close_issue_request", `{"Owner": "acme", "Repo": "widgets", "Number": 12, "Comment": ""}`},
	{"close_issue_request", `{"Comment": 5, "Owner": "kept"}`},
	{"create_pr_request", `{"Owner": "acme", "Repo": "widgets", "Title": "Fix #12", "Head": "ostrel/issue-12",
	  "Base": "main", "Body": "Closes #12"}`},
	{"create_pr_request", `{"head": "first", "HEAD": "second", "Base": "main", "base": "dev"}`},
	{"create_pr_request", `{"Title": ["x"]}`},
	{"set_state_label_request", `{"Owner": "acme", "Repo": "widgets", "Number": 12, "Label": "ostrel:pr",
	  "KnownLabels": ["ostrel:queued", "ostrel:working", "ostrel:waiting", "ostrel:pr", "ostrel:parked"]}`},
	{"set_state_label_request", `{"Label": "", "KnownLabels": null}`},
	{"set_state_label_request", `{"KnownLabels": []}`},
	{"set_state_label_request", `{}`},
	{"set_state_label_request", `{"knownlabels": ["a", null, "b"]}`},
	{"set_state_label_request", `{"KnownLabels": "ostrel:pr"}`},
	{"set_state_label_request", `{"KnownLabels": [1, "b"]}`},
	{"set_state_label_request", `{"known_labels": ["ignored"]}`},
	{"comment_response", `{"id": 9007199254740993}`},
	{"comment_response", `{"id": 5, "error": "comment failed: 422"}`},
	{"comment_response", `{"id": -9223372036854775808}`},
	{"comment_response", `{"id": 9223372036854775808}`},
	{"comment_response", `{"id": "5"}`},
	{"comment_response", `{"id": 1e3}`},
	{"comment_response", `{"id": 5.0}`},
	{"comment_response", `{"ID": 5, "Error": "folded"}`},
	{"comment_response", `{"error": 5, "id": 7}`},
	{"comment_response", `{"error": null, "id": null}`},
	{"comment_response", `{"id": 5, "number": 3, "unknown": {"x": [1, 2]}}`},
	{"comment_response", `{"id": 5, "error": "a", "error": "b"}`},
	{"comment_response", `{"Error": "a", "error": "b"}`},
	{"comment_response", `{"error": "b", "Error": "a"}`},
	{"comment_response", `"id"`},
	{"comment_response", `[]`},
	{"comment_response", `null`},
	{"comment_response", `not json`},
	{"comment_response", ``},
	{"comment_response", `{"id": 5} trailing`},
	{"create_pr_response", `{"number": 34}`},
	{"create_pr_response", `{"number": 34, "error": "a pull request already exists"}`},
	{"create_pr_response", `{"number": "34"}`},
	{"create_pr_response", `{"number": 34.0}`},
	{"create_pr_response", `{"Number": 9223372036854775807}`},
	{"forge_response", `{}`},
	{"forge_response", `{"error": "issue not found"}`},
	{"forge_response", `{"error": ["x"]}`},
	{"forge_response", `{"ok": true}`},
	{"forge_response", `true`},
}

var storeCases = []testCase{
	{"update_request", `{"task": ` + fullTask + `}`},
	{"update_request", `{"task": null}`},
	{"update_request", `{}`},
	{"update_request", `{"Task": {"ID": 3, "Stage": "plan"}}`},
	{"update_request", `{"task": []}`},
	{"update_request", `{"task": {"id": "1", "stage": "kept"}}`},
	{"update_request", `{"task": {"watch_comment_id": 1.5}}`},
	{"update_request", `{"task": {"title": "a\u2028<b>", "body": "bad ` + "\xff" + `"}}`},
	{"transition_request", `{"task_id": 42, "from": "running", "to": "parked", "detail": "stage build: boom"}`},
	{"transition_request", `{"task_id": 9223372036854775807, "from": "running", "to": "pr_open", "detail": ""}`},
	{"transition_request", `{"Task_ID": 5, "FROM": "running"}`},
	{"transition_request", `{"TaskID": 5, "taskid": 6}`},
	{"transition_request", `{"task_id": 1.5}`},
	{"transition_request", `{"task_id": "5"}`},
	{"transition_request", `{"to": 5, "detail": "kept"}`},
	{"transition_request", `[1]`},
	{"store_response", `{}`},
	{"store_response", `{"error": "task 42 not found"}`},
	{"store_response", `{"error": {}}`},
	{"store_response", `{"error": "x",}`},
}

var worktreeCases = []testCase{
	{"prepare_request", `{"owner": "acme", "repo": "widgets", "base": "main", "issue": 12, "title": "Fix it",
	  "body": "It <breaks>", "labels": "bug, feature"}`},
	{"prepare_request", `{"Owner": "a", "ISSUE": 3}`},
	{"prepare_request", `{"issue": "12"}`},
	{"prepare_request", `{"labels": ["bug"]}`},
	{"prepare_request", `{}`},
	{"prepare_response", `{"dir": "/srv/worktrees/acme/widgets/12", "branch": "ostrel/issue-12"}`},
	{"prepare_response", `{"dir": "", "branch": "", "error": "clone failed"}`},
	{"prepare_response", `{"Dir": "/d", "BRANCH": "b"}`},
	{"prepare_response", `{"dir": 5, "branch": "kept"}`},
	{"prepare_response", `{"branch": null}`},
	{"prepare_response", `{"dir": "/d", "branch": "b", "error": ""}`},
	{"push_request", `{"owner": "acme", "repo": "widgets", "issue": 12, "branch": "ostrel/issue-12"}`},
	{"push_request", `{"issue": -1}`},
	{"push_request", `{"issue": 1e2}`},
	{"push_request", `{"dir": "/elsewhere", "branch": "b"}`},
	{"worktree_response", `{}`},
	{"worktree_response", `{"error": "push rejected"}`},
	{"worktree_response", `{"error": 1}`},
	{"worktree_response", `0`},
}

func run(kind, input string) (string, string) {
	v := kinds[kind]()
	if err := json.Unmarshal([]byte(input), v); err != nil {
		return "", goNames(kind, err.Error())
	}
	out, err := json.Marshal(v)
	if err != nil {
		return "", err.Error()
	}
	return string(out), ""
}

// goNames gives the types their packages' names.
func goNames(kind, text string) string {
	pkg := "natsrpc."
	switch kind {
	case "comment_request", "close_issue_request", "create_pr_request", "set_state_label_request",
		"comment_response", "create_pr_response", "forge_response":
		pkg = "forgerpc."
	case "update_request", "transition_request", "store_response":
		pkg = "storerpc."
	case "prepare_request", "prepare_response", "push_request", "worktree_response":
		pkg = "worktreerpc."
	}
	text = strings.ReplaceAll(text, "main.Task", "store.Task")
	return strings.ReplaceAll(text, "main.", pkg)
}

func writeCases(path string, cases []testCase) {
	var b strings.Builder
	for _, c := range cases {
		out, errText := run(c.kind, c.input)
		fmt.Fprintf(&b, "%s\t%s\t%s\t%s\n", c.kind, hex.EncodeToString([]byte(c.input)),
			hex.EncodeToString([]byte(out)), hex.EncodeToString([]byte(errText)))
	}
	write(path, b.String())
}

type wireCase struct {
	name  string
	value any
}

func writeWire(path string, cases []wireCase) {
	var b strings.Builder
	for _, c := range cases {
		out, err := json.Marshal(c.value)
		if err != nil {
			panic(err)
		}
		fmt.Fprintf(&b, "%s\t%s\n", c.name, hex.EncodeToString(out))
	}
	write(path, b.String())
}

func write(path, text string) {
	if err := os.WriteFile(path, []byte(text), 0o644); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}

// The texts a hostile issue or model may put into a request.
const hostile = "Fix <b> & \"q\"\n\u2028 bad \xff end\u0000"

var stateLabels = []string{"ostrel:queued", "ostrel:working", "ostrel:waiting", "ostrel:pr", "ostrel:parked"}

// The wire cases mirror the tables of the tests by name.
func main() {
	writeCases("internal/natsrpc/testdata/records.golden", natsrpcCases)
	writeCases("internal/forgerpc/testdata/records.golden", forgeCases)
	writeCases("internal/storerpc/testdata/records.golden", storeCases)
	writeCases("internal/worktreerpc/testdata/records.golden", worktreeCases)

	writeWire("internal/natsrpc/testdata/wire.golden", []wireCase{
		{"empty", Envelope{}},
		{"error", Envelope{Error: "service unavailable <retry> & wait"}},
	})
	writeWire("internal/forgerpc/testdata/wire.golden", []wireCase{
		{"comment", CommentRequest{"acme", "widgets", 12, hostile}},
		{"close_issue", CloseIssueRequest{"acme", "widgets", 12, ""}},
		{"close_issue_comment", CloseIssueRequest{"acme", "widgets", math.MaxInt64, "Won't do: out of scope."}},
		{"create_pr", CreatePRRequest{"acme", "widgets", "Fix #12: crash", "ostrel/issue-12", "main",
			"Closes #12\n\n```diff\n+x <y>\n```"}},
		{"set_state_label", SetStateLabelRequest{"acme", "widgets", 12, "ostrel:pr", stateLabels}},
		{"set_state_label_none", SetStateLabelRequest{"acme", "widgets", 12, "", nil}},
		{"comment_response", CommentResponse{ID: 9007199254740993}},
		{"comment_response_error", CommentResponse{Envelope: Envelope{Error: "comment failed: 422 <body>"}}},
		{"create_pr_response", CreatePRResponse{Number: 34}},
		{"response", struct{ Envelope }{}},
		{"response_error", struct{ Envelope }{Envelope{"issue not found"}}},
	})
	writeWire("internal/storerpc/testdata/wire.golden", []wireCase{
		{"update", UpdateRequest{Task{ID: 42, Owner: "acme", Repo: "widgets", IssueNumber: 12, Title: hostile,
			Labels: "bug, feature", Status: "running", Workflow: "implement", Stage: "build",
			Branch: "ostrel/issue-12", Notes: "- n1\n", TokensUsed: 123456789012, Iterations: 9, Attempt: 2,
			WatchCommentID: math.MinInt64, Source: "github"}}},
		{"update_empty", UpdateRequest{}},
		{"transition", TransitionRequest{42, "running", "parked", "stage build: " + hostile}},
		{"transition_max", TransitionRequest{math.MaxInt64, "running", "pr_open", ""}},
		{"response", struct{ Envelope }{}},
		{"response_error", struct{ Envelope }{Envelope{"task 42 not found"}}},
	})
	writeWire("internal/worktreerpc/testdata/wire.golden", []wireCase{
		{"prepare", PrepareRequest{"acme", "widgets", "main", 12, hostile, "It <breaks> & more", "bug, feature"}},
		{"prepare_empty", PrepareRequest{}},
		{"push", PushRequest{"acme", "widgets", 12, "ostrel/issue-12"}},
		{"prepare_response", PrepareResponse{Dir: "/srv/worktrees/acme/widgets/12", Branch: "ostrel/issue-12"}},
		{"prepare_response_error", PrepareResponse{Envelope: Envelope{"clone failed"}}},
		{"response", struct{ Envelope }{}},
		{"response_error", struct{ Envelope }{Envelope{"push rejected: non-fast-forward"}}},
	})
}
