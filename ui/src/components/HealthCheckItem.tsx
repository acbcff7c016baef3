import type { Check, FixResult, InstallResult } from '../api';

export const FIX_ACTIONS: Record<string, string> = {
  multi_output_device: 'create_multi_output',
  system_output: 'set_system_output',
};

interface Props {
  check: Check;
  advice: string | undefined;
  fixResult: FixResult | undefined;
  fixing: boolean;
  installResult: InstallResult | null;
  installing: boolean;
  onFix: () => void;
  onInstall: () => void;
  onOpenSettings: () => void;
}

function Steps({ steps }: { steps: string[] | null }) {
  return steps ? (
    <ol class="health-steps">
      {steps.map((s, i) => (
        <li key={i}>{s}</li>
      ))}
    </ol>
  ) : null;
}

export function HealthCheckItem(props: Props) {
  const { check, advice, fixResult, installResult } = props;
  const isBlackhole = check.name === 'blackhole_installed';
  const isKey = check.name.startsWith('key_');
  const fixable = check.auto_fixable && check.name in FIX_ACTIONS;

  return (
    <li class={`health-check status-${check.status}`}>
      <div class="health-check-title">
        <span class={`status-dot status-${check.status}`} />
        <strong>{check.label}</strong>
      </div>
      <div class="health-check-detail">{check.detail}</div>
      {isBlackhole && (
        <div class="health-actions">
          <button class="btn primary tiny" disabled={props.installing} onClick={props.onInstall}>
            {props.installing ? 'Launching installer…' : 'Install BlackHole'}
          </button>
          {installResult && (
            <div class="health-result">
              {installResult.message}
              <Steps steps={installResult.walkthrough} />
            </div>
          )}
        </div>
      )}
      {isKey && (
        <div class="health-actions">
          <button class="btn primary tiny" onClick={props.onOpenSettings}>
            Open Settings
          </button>
        </div>
      )}
      {fixable && (
        <div class="health-actions">
          <button class="btn primary tiny" disabled={props.fixing} onClick={props.onFix}>
            {props.fixing ? 'Fixing…' : 'Fix automatically'}
          </button>
          {fixResult && (
            <div class={`health-result ${fixResult.ok ? 'ok' : 'err'}`}>
              {fixResult.message}
              <Steps steps={fixResult.manual_steps} />
            </div>
          )}
        </div>
      )}
      {check.remedy && !check.auto_fixable && !isKey && !isBlackhole && (
        <div class="health-remedy">{check.remedy}</div>
      )}
      {advice && (
        <div class="health-advice">
          <strong>Setup engineer says:</strong> {advice}
        </div>
      )}
    </li>
  );
}
