package workflow

import (
	"bytes"
	"encoding/hex"
	"encoding/json"
	"os"
	"reflect"
	"strings"
	"testing"

	"ostrel-core/internal/config"
	"ostrel-core/internal/secret"
)

// The helpers that run in the script without a crossing give what the
// worker's own give, case for case (the worker's tests read the same file).
func TestPureHelpersAgreeWithTheWorker(t *testing.T) {
	raw, err := os.ReadFile("testdata/pure_helpers.json")
	if err != nil {
		t.Fatal(err)
	}
	var cases struct {
		GateFromRepo []struct {
			Repo    config.Repo
			Budgets config.Budgets
			Gate    json.RawMessage
		} `json:"gate_from_repo"`
		Repo []struct {
			Repo       config.Repo
			FullName   string                     `json:"full_name"`
			BaseBranch string                     `json:"base_branch"`
			Protected  map[string]bool            `json:"protected"`
			MaxRetries struct{ Global, Want int } `json:"max_retries"`
		}
		Resolved []struct {
			Repo      config.Repo
			Preflight [][]string
			TestGlob  string `json:"test_glob"`
		}
		Dispatch []struct {
			Dispatch config.Dispatch
			Labels   map[string]string
			Values   []string
		}
		Duration []struct {
			JSON string
			NS   int64
			Text string
		}
		Indexing []struct {
			Indexing config.IndexingConfig
			WorkDir  string `json:"work_dir"`
			Want     config.IndexingConfig
		}
		ToConfig []struct {
			TaskConfig config.TaskConfig `json:"task_config"`
			Config     json.RawMessage
		} `json:"to_config"`
	}
	if err := json.Unmarshal(raw, &cases); err != nil {
		t.Fatal(err)
	}
	sameJSON := func(got []byte, want json.RawMessage) bool {
		var g, w interface{}
		json.Unmarshal(got, &g)
		json.Unmarshal(want, &w)
		return reflect.DeepEqual(g, w)
	}
	for i, c := range cases.GateFromRepo {
		got, _ := json.Marshal(GateFromRepo(c.Repo, c.Budgets))
		if !sameJSON(got, c.Gate) {
			t.Errorf("case %d: GateFromRepo = %s, want %s", i, got, c.Gate)
		}
	}
	for i, c := range cases.Repo {
		if got := c.Repo.FullName(); got != c.FullName {
			t.Errorf("case %d: FullName = %q, want %q", i, got, c.FullName)
		}
		if got := c.Repo.BaseBranch(); got != c.BaseBranch {
			t.Errorf("case %d: BaseBranch = %q, want %q", i, got, c.BaseBranch)
		}
		for path, want := range c.Protected {
			if got := c.Repo.Protected(path); got != want {
				t.Errorf("case %d: Protected(%q) = %v, want %v", i, path, got, want)
			}
		}
		if got := c.Repo.EffectiveMaxRetries(c.MaxRetries.Global); got != c.MaxRetries.Want {
			t.Errorf("case %d: EffectiveMaxRetries = %d, want %d", i, got, c.MaxRetries.Want)
		}
	}
	for i, c := range cases.Resolved {
		if got := c.Repo.ResolvedPreflight(); len(got)+len(c.Preflight) != 0 && !reflect.DeepEqual(got, c.Preflight) {
			t.Errorf("case %d: ResolvedPreflight = %q, want %q", i, got, c.Preflight)
		}
		if got := c.Repo.ResolvedTestGlob(); got != c.TestGlob {
			t.Errorf("case %d: ResolvedTestGlob = %q, want %q", i, got, c.TestGlob)
		}
	}
	for i, c := range cases.Dispatch {
		for state, want := range c.Labels {
			if got := c.Dispatch.StateLabel(state); got != want {
				t.Errorf("case %d: StateLabel(%q) = %q, want %q", i, state, got, want)
			}
		}
		if got := c.Dispatch.LabelValues(); !reflect.DeepEqual(got, c.Values) {
			t.Errorf("case %d: LabelValues = %q, want %q", i, got, c.Values)
		}
	}
	for i, c := range cases.Duration {
		var d config.Duration
		if err := json.Unmarshal([]byte(c.JSON), &d); err != nil {
			t.Fatalf("case %d: %v", i, err)
		}
		if int64(d.Std()) != c.NS || d.String() != c.Text {
			t.Errorf("case %d: %s is %d ns, %q; want %d, %q", i, c.JSON, d.Std(), d.String(), c.NS, c.Text)
		}
	}
	for i, c := range cases.Indexing {
		if got := c.Indexing.WithDefaults(c.WorkDir); got != c.Want {
			t.Errorf("case %d: WithDefaults = %+v, want %+v", i, got, c.Want)
		}
	}
	for i, c := range cases.ToConfig {
		cfg := c.TaskConfig.ToConfig()
		got, _ := json.Marshal(cfg)
		if !sameJSON(got, c.Config) {
			t.Errorf("case %d: ToConfig = %s, want %s", i, got, c.Config)
		}
		if back := cfg.ForTask(); !reflect.DeepEqual(back, c.TaskConfig) {
			t.Errorf("case %d: ForTask = %+v, want %+v", i, back, c.TaskConfig)
		}
		if cfg.Dispatch.Labels != nil {
			cfg.Dispatch.Labels["pr"] = "changed"
			if c.TaskConfig.Dispatch.Labels["pr"] == "changed" {
				t.Errorf("case %d: ToConfig shares the labels", i)
			}
		}
	}
}

// The Config tree a script sees reads and writes as the worker's golden file
// of it says (written by Go with the records' tags, tools/golden/configjson).
func TestConfigTreeJSONMatchesTheWorkersGoldens(t *testing.T) {
	raw, err := os.ReadFile("../../../../internal/config/testdata/config_json.golden")
	if err != nil {
		t.Fatal(err)
	}
	unhex := func(s string) []byte {
		b, err := hex.DecodeString(s)
		if err != nil {
			t.Fatal(err)
		}
		return b
	}
	for _, line := range strings.Split(strings.TrimRight(string(raw), "\n"), "\n") {
		f := strings.Split(line, "\t")
		in, want, wantErr := unhex(f[1]), unhex(f[2]), string(unhex(f[3]))
		var v interface{} = new(config.Config)
		if f[0] == "secretref" {
			v = new(secret.SecretRef)
		}
		if err := json.Unmarshal(in, v); err != nil || wantErr != "" {
			if err == nil || err.Error() != wantErr {
				t.Errorf("%s: error %v, want %q", in, err, wantErr)
			}
			continue
		}
		got, err := json.Marshal(v)
		if err != nil || !bytes.Equal(got, want) {
			t.Errorf("%s:\n got %s (%v)\nwant %s", in, got, err, want)
		}
	}
}
