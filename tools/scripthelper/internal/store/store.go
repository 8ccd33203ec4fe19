// Package store mirrors, for scripts, the worker's task record and the task
// store as a workflow sees it. The record crosses in its wire form (the JSON
// keys the task store uses); the store is the worker's, reached by proxy.
package store

import "context"

// SourceChat is the source of a task that has no issue on the forge.
const SourceChat = "chat"

// Task is one task record.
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

// IsForgeBacked is true unless Source is exactly "chat".
func (t *Task) IsForgeBacked() bool { return t.Source != SourceChat }

// WorkflowStore is the task store as a workflow sees it.
type WorkflowStore interface {
	Update(ctx context.Context, t *Task) error
	Transition(ctx context.Context, taskID int64, from, to, detail string) error
}
